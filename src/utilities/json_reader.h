#ifndef SRC_UTILITIES_JSON_READER_H_
#define SRC_UTILITIES_JSON_READER_H_

#include <stddef.h>

#include <memory>
#include <string>

namespace Json {
class CharReader;
class Value;
}  // namespace Json

namespace tavix {

// Reading JSON texts that come from the app or the server without letting JsonCpp's
// exceptions out: its reader throws, rather than fails, on nesting deeper than its
// limit, and its conversions throw on values they refuse. Numbers read as JsonCpp reads
// them in the classic locale, whatever global locale the app has set (JsonCpp on its
// own reads 1.5 through the app's, in which '.' may group thousands). The core never
// changes the global locale, and the app may change it on any thread at any time.

// Parses `length` bytes at `data` into `*root`. False when the text is no JSON; a
// text that only fails part-way may leave what was read before the error in `*root`,
// and one nested too deeply leaves it null.
bool ParseJson(const char* data, size_t length, Json::Value* root);

// ParseJson for a stream of texts, with one JsonCpp reader made once (its settings,
// JsonCpp's defaults, cost more to make than a short text to read). Not thread-safe:
// one owner uses it, on one thread at a time.
class JsonTextReader {
 public:
  JsonTextReader();
  ~JsonTextReader();

  JsonTextReader(const JsonTextReader&) = delete;
  JsonTextReader& operator=(const JsonTextReader&) = delete;

  // True when ParseJson would accept the text, without keeping what it holds: a text
  // that passes IsPlainJson (src/utilities/json_validator.h) is not read any further,
  // and JsonCpp decides the others.
  bool IsJson(const char* data, size_t length);

  // As ParseJson.
  bool Parse(const char* data, size_t length, Json::Value* root);

 private:
  const std::unique_ptr<Json::CharReader> reader_;
};

// The value as a string: false, with `*out` untouched, for null, arrays and objects.
// Numbers and booleans are given in JsonCpp's text form.
bool ReadJsonString(const Json::Value& value, std::string* out);

// The value as an int: false, with `*out` untouched, for null, booleans, texts,
// arrays, objects and numbers outside the int range.
bool ReadJsonInt(const Json::Value& value, int* out);

}  // namespace tavix

#endif  // SRC_UTILITIES_JSON_READER_H_
