// The plain-JSON first pass and the reader that falls back on JsonCpp. The input is the
// text itself. Whatever IsPlainJson lets pass, JsonCpp's default reader, made afresh,
// must accept; and JsonTextReader, one for the whole run, must accept exactly what that
// fresh reader accepts. Where the system has a German locale, in which '.' groups
// thousands, JsonTextReader set there must read what the fresh reader reads in the
// classic locale, to the same value.
#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <locale>
#include <memory>
#include <stdexcept>

#include "fuzz/common/fuzz_input.h"
#include "src/utilities/json_reader.h"
#include "src/utilities/json_validator.h"

namespace {

bool FreshReaderReads(const char* text, size_t size, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text, text + size, root, nullptr);
  } catch (const Json::Exception&) {
    *root = Json::Value();
    return false;
  }
}

// Null where the system lacks the locale.
const std::locale* German() {
  static const std::locale* const german = []() -> const std::locale* {
    try {
      return new std::locale("de_DE.UTF-8");
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }();
  return german;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavix::JsonTextReader* const reader = new tavix::JsonTextReader();
  const char* const text = reinterpret_cast<const char*>(data);
  Json::Value fresh_root;
  const bool accepted = FreshReaderReads(text, size, &fresh_root);
  const bool plain = tavix::IsPlainJson(text, size);
  ZEK_FUZZ_CHECK(!plain || accepted, "IsPlainJson passes a text JsonCpp refuses (%zu bytes)", size);
  const bool is_json = reader->IsJson(text, size);
  ZEK_FUZZ_CHECK(is_json == accepted, "JsonTextReader says %d, a fresh reader %d (%zu bytes)",
                 is_json, accepted, size);
  if (const std::locale* german = German()) {
    std::locale::global(*german);
    Json::Value root;
    const bool parsed = reader->Parse(text, size, &root);
    std::locale::global(std::locale::classic());
    ZEK_FUZZ_CHECK(parsed == accepted && root == fresh_root,
                   "in a German locale JsonTextReader reads otherwise (%zu bytes)", size);
  }
  return 0;
}
