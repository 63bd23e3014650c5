// The plain-JSON first pass and the reader that falls back on JsonCpp. The input is the
// text itself. Whatever IsPlainJson lets pass, JsonCpp's default reader, made afresh,
// must accept; and JsonTextReader, one for the whole run, must accept exactly what that
// fresh reader accepts.
#include <json/json.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "fuzz/common/fuzz_input.h"
#include "src/utilities/json_reader.h"
#include "src/utilities/json_validator.h"

namespace {

bool FreshReaderAccepts(const char* text, size_t size) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  try {
    return reader->parse(text, text + size, &root, nullptr);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavix::JsonTextReader* const reader = new tavix::JsonTextReader();
  const char* const text = reinterpret_cast<const char*>(data);
  const bool accepted = FreshReaderAccepts(text, size);
  const bool plain = tavix::IsPlainJson(text, size);
  ZEK_FUZZ_CHECK(!plain || accepted, "IsPlainJson passes a text JsonCpp refuses (%zu bytes)",
                 size);
  const bool is_json = reader->IsJson(text, size);
  ZEK_FUZZ_CHECK(is_json == accepted, "JsonTextReader says %d, a fresh reader %d (%zu bytes)",
                 is_json, accepted, size);
  return 0;
}
