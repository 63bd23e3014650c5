// The UTF-8 check of received texts: whole texts, and the same texts cut into pieces at
// every point, which must give the same verdict and fail at the first piece that shows
// the fault.

#include "src/utilities/utf8_validator.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <string>

namespace tavix {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool valid;
};

const Case kCases[] = {
    {"empty", "", true},
    {"ASCII longer than a word", "{\"text\":\"hello, world\"} and more than eight bytes", true},
    {"zero bytes", std::string("a\0b\0\0\0\0\0\0\0\0c", 12), true},
    {"two-byte", "\xC3\xA9t\xC3\xA9", true},
    {"three-byte", "\xE2\x82\xAC \xE4\xBD\xA0\xE5\xA5\xBD", true},
    {"four-byte", "\xF0\x9F\x98\x80", true},
    {"smallest of each length", std::string("\x00", 1) + "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
     true},
    {"largest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
    {"a long run then a character", std::string(40, 'a') + "\xE2\x82\xAC" + std::string(9, 'b'),
     true},
    {"lone continuation byte", "a\x80", false},
    {"C0 and C1 never occur", "\xC0\x80", false},
    {"C1", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x9F\xBF", false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5", "\xF5\x80\x80\x80", false},
    {"FF", "\xFF", false},
    {"lead byte without its continuation", "\xC3(", false},
    {"cut short at the end", "ok\xE2\x82", false},
    {"four-byte cut short", "\xF0\x9F\x98", false},
    {"fault after a long run", std::string(64, 'a') + "\xC0", false},
    // Runs checked 32 bytes at a time, broken in their last word.
    {"a character ending a 32-byte run",
     std::string(30, 'a') + "\xC3\xA9" + std::string(70, 'b') + "\xF0\x9F\x98\x80", true},
    {"a surrogate deep in a long run",
     std::string(100, 'a') + "\xED\xA0\x80" + std::string(40, 'c'), false},
    // Faults with bytes after them, where whole characters are checked at once.
    {"mixed text of every length",
     "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"
     "end",
     true},
    {"two-byte broken, more after", "\xC3(abcdefg", false},
    {"overlong, more after",
     "\xE0\x80\xAF"
     "abcdefg",
     false},
    {"surrogate, more after",
     "ab\xED\xA0\x80"
     "cdefgh",
     false},
    {"three-byte broken at its end, more after", "\xE2\x82xyzw", false},
    {"four-byte broken at its end, more after", "\xF0\x9F\x98(abc", false},
    {"overlong four-byte, more after",
     "\xF0\x80\x80\x80"
     "abcd",
     false},
    {"past U+10FFFF, more after",
     "\xF4\x90\x80\x80"
     "abcd",
     false},
    {"F8, more after",
     "\xF8\x88\x80\x80\x80"
     "ab",
     false},
};

class Utf8ValidatorTest : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8ValidatorTest, WholeText) {
  const Case& c = GetParam();
  EXPECT_EQ(IsValidUtf8(c.text.data(), c.text.size()), c.valid);
}

// Cut into two pieces and into single bytes: the same verdict, and no piece before the
// one that holds the fault is refused.
TEST_P(Utf8ValidatorTest, TextInPieces) {
  const Case& c = GetParam();
  // The shortest prefix that cannot begin a valid text, or the whole text.
  size_t fault = c.text.size() + 1;
  for (size_t n = 0; n <= c.text.size() && fault > c.text.size(); ++n) {
    Utf8Validator v;
    if (!v.Feed(c.text.data(), n))
      fault = n;
  }
  for (size_t cut = 0; cut <= c.text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Utf8Validator v;
    const bool first = v.Feed(c.text.data(), cut);
    EXPECT_EQ(first, cut < fault);
    const bool second = v.Feed(c.text.data() + cut, c.text.size() - cut);
    EXPECT_EQ(first && second && v.Complete(), c.valid);
  }
  Utf8Validator bytes;
  for (size_t i = 0; i < c.text.size(); ++i)
    EXPECT_EQ(bytes.Feed(&c.text[i], 1), i + 1 < fault) << i;
  EXPECT_EQ(bytes.Complete(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Texts,
                         Utf8ValidatorTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(Utf8ValidatorResetTest, StartsOverAfterAFault) {
  Utf8Validator v;
  EXPECT_FALSE(v.Feed("\xFF", 1));
  EXPECT_FALSE(v.Feed("a", 1));
  EXPECT_FALSE(v.Complete());
  v.Reset();
  EXPECT_TRUE(v.Feed("\xE2\x82", 2));
  v.Reset();
  EXPECT_TRUE(v.Feed("a", 1));
  EXPECT_TRUE(v.Complete());
}

}  // namespace
}  // namespace tavix
