/*
 * Supplies a named corpus of JSON texts, both valid and invalid, for parser tests. The corpus
 * covers comments, trailing text, separators, number ranges, decimal points, escapes, blank input,
 * non-UTF-8 and control bytes, byte order marks, deep nesting and long strings. Alongside it,
 * IsUtf8 validates UTF-8 strictly, and JsonCppReads runs JsonCpp's default CharReaderBuilder over
 * a text, turning a thrown Json::Exception into a failed read. JsonCppAccepts is JsonCppReads with
 * the value discarded.
 */
#include "tests/support/json_edge_texts.h"

#include <json/json.h>
#include <stdint.h>

#include <memory>

namespace zek_test {
namespace {

// For example, depth 3 gives "[[[]]]", and depth 0 gives an empty string.
std::string Arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// For example, depth 2 gives {"a":{"a":1}}, and depth 0 gives the bare number 1.
std::string Objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

}  // namespace

std::vector<JsonEdgeText> JsonEdgeTexts() {
  // Entries with an embedded zero byte are built with an explicit length, because a plain literal
  // would end the string at the zero. Other entries use raw strings, so their backslashes reach
  // the parser unchanged.
  std::vector<JsonEdgeText> texts = {
      // Plain JSON.
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
      {"pretty object", "{\n  \"a\" : 1 ,\r\n\t\"b\" : [ ]\n}\n"},
      {"empty object", "{}"},
      {"empty array", "[]"},
      {"root string", R"("text")"},
      {"root number", "-12.5e3"},
      {"root true", "true"},
      {"root null", " null "},
      {"empty key", R"({"":""})"},
      // Comments.
      {"line comment before", "// note\n{\"a\":1}"},
      {"block comment inside", R"({"a":1 /* note */})"},
      {"comment before a value", R"({"a": /* note */ 1})"},
      {"comment between name and colon", R"({"a" /* note */ : 1})"},
      {"comment after the value", "{\"a\":1} // note"},
      {"unterminated comment after", R"({"a":1} /* note)"},
      {"unterminated comment inside", R"({"a":1 /* note)"},
      {"comment alone", "/* note */"},
      // Text after the value.
      {"text after an object", R"({"a":1} tail)"},
      {"second value", R"({"a":1}{"b":2})"},
      {"closing brace too many", R"({"a":1}})"},
      {"two numbers", "1 2"},
      {"leading zero", "0123"},
      {"leading zero then a huge fraction", "0123.5e999"},
      {"leading zero in an array", "[0123]"},
      {"literal run on", "truex"},
      {"literal cut", "tru"},
      {"literal in capitals", "True"},
      {"zero byte after the value", std::string("{\"a\":1}\0tail", 12)},
      // Duplicate keys.
      {"duplicate keys", R"({"a":1,"a":2})"},
      {"duplicate keys of other kinds", R"({"a":{"b":1},"a":[2]})"},
      // Separators.
      {"trailing comma in an object", R"({"a":1,})"},
      {"trailing comma in an array", "[1,]"},
      {"leading comma", "[,1]"},
      {"double comma", "[1,,2]"},
      {"missing comma", "[1 2]"},
      {"missing colon", R"({"a" 1})"},
      {"numeric key", "{1:2}"},
      {"unquoted key", "{a:1}"},
      {"single quotes", "{'a':1}"},
      {"unclosed object", R"({"a":1)"},
      {"unclosed array", "[1,2"},
      {"mismatched brackets", "[1}"},
      // Numbers.
      {"largest int64", "9223372036854775807"},
      {"past int64", "9223372036854775808"},
      {"smallest int64", "-9223372036854775808"},
      {"past the smallest int64", "-9223372036854775809"},
      {"largest uint64", "18446744073709551615"},
      {"past uint64", "18446744073709551616"},
      {"18 digits", "999999999999999999"},
      {"30 digits", "123456789012345678901234567890"},
      {"400 digits", std::string(400, '9')},
      {"largest double", "1.7976931348623157e308"},
      {"past the largest double", "1.8e308"},
      {"exponent past double", "1e309"},
      {"negative exponent past double", "-1e309"},
      {"smallest subnormal", "4.9e-324"},
      {"below the smallest subnormal", "1e-400"},
      {"long fraction", "0." + std::string(60, '3')},
      {"fraction of 400 zeros", "0." + std::string(400, '0') + "1"},
      {"exponent of two digits", "1e99"},
      {"exponent of three digits", "1e100"},
      {"capital exponent with sign", "1E+2"},
      {"negative zero", "-0"},
      {"zero exponent", "0e0"},
      {"exponent without digits", "1e"},
      {"point without digits", "1."},
      {"point first", ".5"},
      {"minus alone", "-"},
      {"plus sign", "+1"},
      {"number in an array past double", "[1e999]"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"minus Infinity", "-Infinity"},
      {"hex number", "0x10"},
      // Numbers with a point, which a locale may read otherwise.
      {"fraction", "[1.5]"},
      {"fraction of three digits", "[1.500]"},
      {"fraction after four digits", "[1234.5]"},
      {"fraction with an exponent", "[-1.25E+2]"},
      {"fraction with a negative exponent", "[12.5e-3]"},
      {"point without digits after it, in an array", "[1.]"},
      {"point first after a minus", "[-.5]"},
      {"point alone after a minus", "[-.]"},
      {"point then an exponent", "[1.e5]"},
      {"point then an exponent without digits", "[1.e]"},
      {"negative zero with a point", "[-0.0]"},
      {"leading zero before a point", "[01.5]"},
      {"fraction then two signs", "[1.5e+-3]"},
      {"fraction with a huge exponent", "[1.5e99999999999999999999999]"},
      {"fraction with a huge negative exponent", "[1.5e-99999999999999999999999]"},
      {"fraction past double", "[1.5e308]"},
      {"fraction below the smallest subnormal", "[1.5e-324]"},
      {"two points", "[1.5.3]"},
      {"fraction and a trailing comma", R"({"a":1.5,})"},
      {"fraction and a comment", "[1.5 /* 2.5 */, 3.5 // 4.5\n]"},
      {"fraction in a string", R"(["1.5", 2.5])"},
      {"fraction after the value", R"({"a":1} 1.5)"},
      {"point alone after the value", R"({"a":1} -.)"},
      {"fraction in an unterminated comment", "[1.5] /* 2.5"},
      // Escapes.
      {"every short escape", R"(["\" \\ \/ \b \f \n \r \t"])"},
      {"unicode escape", R"(["\u0041\u00e9\u20AC"])"},
      {"escaped zero", R"(["\u0000"])"},
      {"surrogate pair", R"(["\uD83D\uDE00"])"},
      {"lone high surrogate", R"(["\uD83D"])"},
      {"high surrogate then text", R"(["\uD83Dxxxxxx"])"},
      {"high surrogate then no low one", R"(["\uD83D\u0041"])"},
      {"lone low surrogate", R"(["\uDE00"])"},
      {"unknown escape", R"(["\x41"])"},
      {"escaped single quote", R"(["\'"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"unicode escape with a non-hex digit", R"(["\u12G4"])"},
      {"backslash at the end", "[\"\\"},
      {"unterminated string", R"(["abc)"},
      // Empty and blank.
      {"empty", ""},
      {"spaces", "   "},
      {"whitespace of every kind", " \t\r\n"},
      {"form feed", "\f{}"},
      {"vertical tab", "\v{}"},
      // Bytes that are not UTF-8, control characters, zero bytes.
      {"bytes that are not UTF-8", "[\"\xff\xfe\"]"},
      {"cut UTF-8 sequence", "[\"\xc3\"]"},
      {"overlong UTF-8", "[\"\xc0\xaf\"]"},
      {"UTF-8 of a surrogate", "[\"\xed\xa0\x80\"]"},
      {"UTF-8 text", "[\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"]"},
      {"bytes that are not UTF-8 outside strings", "[1,\xff]"},
      {"control character in a string",
       "[\"a\x01"
       "b\"]"},
      {"raw newline in a string", "[\"a\nb\"]"},
      {"raw tab in a string", "[\"a\tb\"]"},
      {"zero byte in a string", std::string("[\"a\0b\"]", 7)},
      {"zero byte between values", std::string("[1,\0 2]", 7)},
      {"delete character in a string", "[\"\x7f\"]"},
      // A byte order mark.
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"byte order mark alone", "\xEF\xBB\xBF"},
      {"byte order mark after a space", " \xEF\xBB\xBF{}"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
  };
  // Each depth is added twice, once as nested arrays and once as nested objects, so that both
  // nesting paths of a parser are exercised.
  for (int depth : {255, 256, 257, 998, 999, 1000, 1001, 1002, 5000}) {
    texts.push_back({"arrays " + std::to_string(depth) + " deep", Arrays(depth)});
    texts.push_back({"objects " + std::to_string(depth) + " deep", Objects(depth)});
  }
  // The string value is 16 × 1024 bytes of 'x', wrapped in an object.
  texts.push_back({"long string", "{\"text\":\"" + std::string(16 * 1024, 'x') + "\"}"});
  return texts;
}

// The check rejects bad lead bytes, truncated sequences, bad continuation bytes, overlong forms,
// surrogates and values above U+10FFFF. For example, "é" as C3 A9 gives extra 1 and code 0x03,
// then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it is accepted. An empty string
// returns true.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // The remaining bytes include the lead itself, so a sequence needs extra + 1 of them. For
    // example, a lone C3 at the end leaves 1 <= 1 and is rejected.
    if (text.size() - i <= extra)
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx and adds six bits to the code.
      if ((next & 0xC0) != 0x80)
        return false;
      code = code << 6 | (next & 0x3Fu);
    }
    // The table is indexed by the count of extra bytes. For example, E0 80 80 decodes to 0, which
    // is below 0x800, so it is rejected as overlong.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // ED A0 80 decodes to 0xD800 and is rejected as a surrogate. F4 90 80 80 decodes to 0x110000
    // and is rejected as too large.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool JsonCppAccepts(const std::string& text) {
  Json::Value root;
  return JsonCppReads(text, &root);
}

bool JsonCppReads(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    // The error text is not requested. The result and root are whatever the reader reports.
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
  } catch (const Json::Exception&) {
    *root = Json::Value();
    return false;
  }
}

}  // namespace zek_test
