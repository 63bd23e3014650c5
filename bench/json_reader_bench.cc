// Deciding whether a received text is JSON: a fresh JsonCpp default reader per text
// parsing it whole (how texts were read before), against JsonTextReader, which passes
// plain JSON with IsPlainJson and keeps one reader for the rest. Texts of 64 B, 1 KiB
// and 16 KiB as the WebSocket benchmark sends them, and a text with comments, which
// goes to JsonCpp either way.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "src/utilities/json_reader.h"
#include "src/utilities/json_validator.h"

namespace {

std::string Text(int64_t size) {
  if (size == 0)
    return "// a note\n{\"text\":\"x\", /* and another */ \"n\":1}";
  return "{\"text\":\"" + std::string(static_cast<size_t>(size) - 11, 'x') + "\"}";
}

void BM_FreshDefaultReader(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  for (auto _ : state) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &root, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FreshDefaultReader)->Arg(64)->Arg(1024)->Arg(16384)->Arg(0);

void BM_TextReaderIsJson(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  tavix::JsonTextReader reader;
  for (auto _ : state)
    benchmark::DoNotOptimize(reader.IsJson(text.data(), text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextReaderIsJson)->Arg(64)->Arg(1024)->Arg(16384)->Arg(0);

void BM_IsPlainJson(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(tavix::IsPlainJson(text.data(), text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IsPlainJson)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
