#include "src/utilities/json_reader.h"

#include <json/json.h>

#include <memory>

#include "src/utilities/json_validator.h"

namespace tavix {
namespace {

// JsonCpp's default reader, which throws on nesting past its limit.
bool ParseWith(Json::CharReader* reader, const char* data, size_t length, Json::Value* root) {
  try {
    return reader->parse(data, data + length, root, nullptr);
  } catch (const Json::Exception&) {
    *root = Json::Value();
    return false;
  }
}

Json::CharReader* NewDefaultReader() {
  Json::CharReaderBuilder builder;
  return builder.newCharReader();
}

}  // namespace

bool ParseJson(const char* data, size_t length, Json::Value* root) {
  std::unique_ptr<Json::CharReader> reader(NewDefaultReader());
  return ParseWith(reader.get(), data, length, root);
}

JsonTextReader::JsonTextReader() : reader_(NewDefaultReader()) {}

JsonTextReader::~JsonTextReader() = default;

bool JsonTextReader::IsJson(const char* data, size_t length) {
  if (IsPlainJson(data, length))
    return true;
  Json::Value root;
  return ParseWith(reader_.get(), data, length, &root);
}

bool JsonTextReader::Parse(const char* data, size_t length, Json::Value* root) {
  return ParseWith(reader_.get(), data, length, root);
}

bool ReadJsonString(const Json::Value& value, std::string* out) {
  if (value.isNull() || !value.isConvertibleTo(Json::stringValue))
    return false;
  *out = value.asString();
  return true;
}

bool ReadJsonInt(const Json::Value& value, int* out) {
  if (value.isNull() || value.isBool() || !value.isConvertibleTo(Json::intValue))
    return false;
  *out = value.asInt();
  return true;
}

}  // namespace tavix
