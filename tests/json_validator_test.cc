// The plain-JSON first pass: strict JSON inside its limits passes, everything else is
// left to JsonCpp, and nothing it lets pass is a text JsonCpp's default reader refuses.

#include "src/utilities/json_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_edge_texts.h"

namespace tavix {
namespace {

bool Plain(const std::string& text) {
  return IsPlainJson(text.data(), text.size());
}

std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonValidatorTest, PassesStrictJsonWithinItsLimitsOnly) {
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null,"x",-0.5e-3],"c":{}})", true},
      {" \t\r\n[ 1 , { \"a\" : [ ] } ]\n", true},
      {R"("")", true},
      {"0", true},
      // Not strict JSON: JsonCpp decides.
      {"", false},
      {"  ", false},
      {"{\"a\":1} // note", false},
      {"/* note */ {}", false},
      {R"({"a":1} tail)", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"0123", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"+1", false},
      {"[\"a\x01\"]", false},
      {"[\"\x7f\"]", true},
      {"\xEF\xBB\xBF{}", false},
      {"\f{}", false},
      {"{'a':1}", false},
      {"NaN", false},
      // Numbers: 18 integer digits, 32 fraction digits, 2 exponent digits.
      {std::string(18, '9'), true},
      {std::string(19, '1'), false},
      {"-" + std::string(18, '9'), true},
      {"0." + std::string(32, '5'), true},
      {"0." + std::string(33, '5'), false},
      {"1e99", true},
      {"1E-99", true},
      {"1e+100", false},
      {"1e", false},
      // Escapes: surrogates only as a pair.
      {R"(["\"\\\/\b\f\n\r\t\u0041\u00e9"])", true},
      {R"(["\uD83D\uDE00"])", true},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\uD83D"])", false},
      {R"(["\uD83D\u0041"])", false},
      {R"(["\uDE00"])", false},
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      // Bytes of 0x80 and above pass in strings, as JsonCpp takes them.
      {"[\"\xff\xfe\xc3\"]", true},
      {"[\xff]", false},
      // Nesting.
      {Nested(kPlainJsonMaxDepth), true},
      {Nested(kPlainJsonMaxDepth + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(c.plain, Plain(c.text));
  }
  EXPECT_FALSE(IsPlainJson(nullptr, 0));
}

// The eight-byte steps through strings: a quote, a backslash or a control character
// at any offset from the string's start and near the text's end is seen.
TEST(JsonValidatorTest, SeesEveryByteOfAStringAtAnyOffset) {
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after = 0; after < 40; ++after) {
      SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(after) + " after");
      const std::string a(before, 'a');
      const std::string b(after, 'b');
      EXPECT_TRUE(Plain("[\"" + a + "\\n" + b + "\"]"));
      EXPECT_TRUE(Plain("[\"" + a + "\\\"" + b + "\"]"));
      EXPECT_TRUE(Plain("[\"" + a + "\xe2\x82\xac" + b + "\"]"));
      EXPECT_TRUE(Plain("[\"" + a + " ~" + b + "\"]"));
      EXPECT_FALSE(Plain("[\"" + a + '\x1f' + b + "\"]"));
      EXPECT_FALSE(Plain("[\"" + a + '\0' + b + "\"]"));
      EXPECT_FALSE(Plain("[\"" + a + "\\q" + b + "\"]"));
      // A quote ends the string early: what follows is no JSON.
      EXPECT_FALSE(Plain("[\"" + a + "\"" + b + "x\"]"));
      // A text cut inside the string.
      EXPECT_FALSE(Plain("[\"" + a + b));
    }
  }
}

TEST(JsonValidatorTest, NothingItPassesIsRefusedByJsonCpp) {
  for (const zek_test::JsonEdgeText& edge : zek_test::JsonEdgeTexts()) {
    SCOPED_TRACE(edge.name);
    if (Plain(edge.text)) {
      EXPECT_TRUE(zek_test::JsonCppAccepts(edge.text));
    }
  }
}

}  // namespace
}  // namespace tavix
