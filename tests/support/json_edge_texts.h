#ifndef TESTS_SUPPORT_JSON_EDGE_TEXTS_H_
#define TESTS_SUPPORT_JSON_EDGE_TEXTS_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace zek_test {

// A received text at an edge of what JsonCpp's default reader accepts.
struct JsonEdgeText {
  std::string name;
  std::string text;  // may hold zero bytes and bytes that are not UTF-8
};

// Texts at the edges of the language: comments, text after the value, duplicate keys,
// nesting up to JsonCpp's limit and past it, numbers at and past the limits of their
// types, escapes and surrogates, empty and blank texts, bytes that are not UTF-8,
// control characters and zero bytes, a byte order mark, and others JsonCpp takes
// beyond strict JSON; and plain JSON beside them. Which ones JsonCpp accepts is for the
// caller to ask JsonCpp.
std::vector<JsonEdgeText> JsonEdgeTexts();

// True when `text` is UTF-8 as a WebSocket text frame must be: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text);

// True when JsonCpp's default reader, made afresh, accepts the text; a reader that
// throws (nesting past its limit) does not. JsonCpp reads numbers with a point in the
// process's global locale: a test that wants the classic locale's answer asks in it.
bool JsonCppAccepts(const std::string& text);
// The same, with what the reader read into `*root` (null after a throw).
bool JsonCppReads(const std::string& text, Json::Value* root);

}  // namespace zek_test

#endif  // TESTS_SUPPORT_JSON_EDGE_TEXTS_H_
