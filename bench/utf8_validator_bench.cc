// What the UTF-8 check of a received text message costs, on the largest message the
// WebSocket transport takes (1 MiB): a JSON text of ASCII (the fast path, eight bytes at a
// time), one of Chinese text (three-byte characters throughout), and the same check fed
// in 60000-byte fragments as the frames bring them; beside the JSON parse that every
// such message gets anyway. Bytes per second is the figure to read.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <string>

#include "src/utilities/json_reader.h"
#include "src/utilities/utf8_validator.h"
#include "src/websocket_connection.h"

namespace {

constexpr size_t kMessage = tavix::im::WebSocketConnection::kWsMaxMessageSize;

// {"text":"..."} of exactly kMessage bytes, the body repeating `unit`.
std::string JsonMessage(const std::string& unit) {
  const std::string head = "{\"text\":\"";
  const std::string tail = "\"}";
  std::string body;
  while (body.size() + unit.size() <= kMessage - head.size() - tail.size())
    body += unit;
  body.append(kMessage - head.size() - tail.size() - body.size(), ' ');
  return head + body + tail;
}

const std::string& Ascii() {
  static const std::string text = JsonMessage("the quick brown fox jumps over the lazy dog. ");
  return text;
}

const std::string& Chinese() {
  // "Hello, world" and a full stop, three bytes each.
  static const std::string text =
      JsonMessage("\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82");
  return text;
}

void Validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    bool valid = tavix::IsValidUtf8(text.data(), text.size());
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ValidateInFragments(benchmark::State& state, const std::string& text) {
  constexpr size_t kFragment = 60000;
  for (auto _ : state) {
    tavix::Utf8Validator validator;
    bool valid = true;
    for (size_t at = 0; valid && at < text.size(); at += kFragment)
      valid = validator.Feed(text.data() + at, std::min(kFragment, text.size() - at));
    valid = valid && validator.Complete();
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Json::Value root;
    bool parsed = tavix::ParseJson(text.data(), text.size(), &root);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8Ascii(benchmark::State& state) {
  Validate(state, Ascii());
}
void BM_Utf8Chinese(benchmark::State& state) {
  Validate(state, Chinese());
}
void BM_Utf8AsciiInFragments(benchmark::State& state) {
  ValidateInFragments(state, Ascii());
}
void BM_Utf8ChineseInFragments(benchmark::State& state) {
  ValidateInFragments(state, Chinese());
}
void BM_JsonParseAscii(benchmark::State& state) {
  Parse(state, Ascii());
}
void BM_JsonParseChinese(benchmark::State& state) {
  Parse(state, Chinese());
}

BENCHMARK(BM_Utf8Ascii);
BENCHMARK(BM_Utf8Chinese);
BENCHMARK(BM_Utf8AsciiInFragments);
BENCHMARK(BM_Utf8ChineseInFragments);
BENCHMARK(BM_JsonParseAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParseChinese)->Unit(benchmark::kMicrosecond);

}  // namespace
