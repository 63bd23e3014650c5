// The JSON reading helpers: texts and values JsonCpp would throw on come back as
// failures, and a refused value leaves the output untouched.

#include "src/utilities/json_reader.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string.h>

#include <algorithm>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "tests/support/global_locale.h"
#include "tests/support/json_edge_texts.h"

namespace tavix {
namespace {

Json::Value Parsed(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(ParseJson(text.data(), text.size(), &root)) << text;
  return root;
}

TEST(JsonReaderTest, ParseJsonRefusesWhatIsNoJsonWithoutThrowing) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& text : {std::string(), std::string("not json"), std::string("{\"a\":"),
                                  deep, "{\"a\":" + deep + "}"}) {
    SCOPED_TRACE(text.substr(0, 20));
    Json::Value root;
    EXPECT_FALSE(ParseJson(text.data(), text.size(), &root));
  }
  // Nesting too deep leaves nothing half-read behind.
  Json::Value root;
  const std::string object = "{\"connection_type\":\"websocket\",\"x\":" + deep + "}";
  EXPECT_FALSE(ParseJson(object.data(), object.size(), &root));
  EXPECT_TRUE(root.isNull());

  EXPECT_EQ(Parsed("{\"a\":1}")["a"].asInt(), 1);
}

TEST(JsonReaderTest, ReadsOnlyValuesOfTheAskedKind) {
  struct Case {
    const char* json;  // the value of "v"
    bool is_string;
    std::string string;
    bool is_int;
    int number;
  };
  const Case cases[] = {
      {"\"text\"", true, "text", false, 0},
      {"\"7\"", true, "7", false, 0},
      {"7", true, "7", true, 7},
      {"-3", true, "-3", true, -3},
      {"2147483648", true, "2147483648", false, 0},
      {"-2147483649", true, "-2147483649", false, 0},
      {"1e300", true, "1.0000000000000001e+300", false, 0},
      {"true", true, "true", false, 0},
      {"null", false, "", false, 0},
      {"[1]", false, "", false, 0},
      {"{\"x\":1}", false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json::Value root = Parsed(std::string("{\"v\":") + c.json + "}");
    std::string text = "untouched";
    EXPECT_EQ(ReadJsonString(root["v"], &text), c.is_string);
    EXPECT_EQ(text, c.is_string ? c.string : "untouched");
    int number = 42;
    EXPECT_EQ(ReadJsonInt(root["v"], &number), c.is_int);
    EXPECT_EQ(number, c.is_int ? c.number : 42);
  }
  // A member that is not there reads as null.
  std::string text = "untouched";
  EXPECT_FALSE(ReadJsonString(Parsed("{}")["v"], &text));
  EXPECT_EQ(text, "untouched");
}

// One reader for many texts takes exactly what a fresh default reader takes, text after
// text in either order (also after a text nested past its limit, on which it threw), and
// parses to the same values.
TEST(JsonReaderTest, TextReaderTakesWhatTheDefaultReaderTakes) {
  std::vector<zek_test::JsonEdgeText> texts = zek_test::JsonEdgeTexts();
  JsonTextReader reader;
  for (int pass = 0; pass < 2; ++pass) {
    for (const zek_test::JsonEdgeText& edge : texts) {
      SCOPED_TRACE(edge.name);
      const bool accepted = zek_test::JsonCppAccepts(edge.text);
      EXPECT_EQ(accepted, reader.IsJson(edge.text.data(), edge.text.size()));
      Json::Value expected;
      const bool parsed = ParseJson(edge.text.data(), edge.text.size(), &expected);
      EXPECT_EQ(accepted, parsed);
      Json::Value root;
      EXPECT_EQ(parsed, reader.Parse(edge.text.data(), edge.text.size(), &root));
      EXPECT_EQ(expected, root);
    }
    std::reverse(texts.begin(), texts.end());
  }
}

// Texts where points stand in numbers of every form and beside them, in strings and in
// comments: lists of such pieces, and runs of the bytes they are made of. A fixed seed.
std::vector<std::string> MixedTexts(size_t count) {
  std::mt19937 random(52);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const auto digits = [&] { return std::string(pick(3), "0159"[pick(4)]); };
  const auto number = [&] {
    std::string text = pick(3) == 0 ? "-" : "";
    text += digits();
    if (pick(4) != 0)
      text += "." + digits();
    if (pick(3) == 0) {
      text += "eE"[pick(2)];
      if (pick(2) == 0)
        text += "+-"[pick(2)];
      text += pick(6) == 0 ? std::string(25, '9') : digits();
    }
    return text;
  };
  const char* const bytes[] = {"0", "1",  "9",  ".", ".", "e", "-", "+", "\"", "\\", "/",
                               "*", "\n", "\r", " ", "[", "]", "{", "}", ",",  ":",  "x"};
  std::vector<std::string> texts;
  while (texts.size() < count) {
    std::string text;
    if (pick(2) == 0) {
      text = "[";
      const size_t items = 1 + pick(4);
      for (size_t i = 0; i < items; ++i) {
        if (i > 0)
          text += pick(8) == 0 ? " " : ",";
        switch (pick(5)) {
          case 0:
            text += "\"" + number() + (pick(2) == 0 ? "\\\"" : "") + "\"";
            break;
          case 1:
            text += "/*" + number() + (pick(3) == 0 ? "" : "*/");
            break;
          case 2:
            text += "//" + number() + "\r\n"[pick(2)];
            break;
          default:
            text += number();
            break;
        }
      }
      text += pick(6) == 0 ? ",]" : "]";
      if (pick(4) == 0)
        text += " " + number();
    } else {
      const size_t length = 1 + pick(12);
      for (size_t i = 0; i < length; ++i)
        text += bytes[pick(sizeof(bytes) / sizeof(bytes[0]))];
    }
    texts.push_back(text);
  }
  return texts;
}

// True when `a` and `b` are the same value, doubles to the bit (0 and -0 differ).
bool SameValue(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type())
    return false;
  switch (a.type()) {
    case Json::realValue: {
      const double x = a.asDouble();
      const double y = b.asDouble();
      return memcmp(&x, &y, sizeof(x)) == 0;
    }
    case Json::arrayValue:
      if (a.size() != b.size())
        return false;
      for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        if (!SameValue(a[i], b[i]))
          return false;
      }
      return true;
    case Json::objectValue:
      if (a.getMemberNames() != b.getMemberNames())
        return false;
      for (const std::string& name : a.getMemberNames()) {
        if (!SameValue(a[name], b[name]))
          return false;
      }
      return true;
    default:
      return a == b;
  }
}

// Whatever global locale the app has set, texts read as JsonCpp reads them in the
// classic locale, to the same values (1.500 is 1.5, not 1500; 1.5 is no failure), also
// where a text fails part-way; and the app's locale stays as the app set it.
TEST(JsonReaderTest, TheAppsLocaleChangesNothingThatIsRead) {
  ASSERT_EQ(std::locale::classic(), std::locale());
  std::vector<std::string> texts;
  for (const zek_test::JsonEdgeText& edge : zek_test::JsonEdgeTexts())
    texts.push_back(edge.text);
  const std::vector<std::string> mixed = MixedTexts(20000);
  texts.insert(texts.end(), mixed.begin(), mixed.end());
  struct Reading {
    bool accepted;
    Json::Value root;
  };
  std::vector<Reading> classic(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    classic[i].accepted = zek_test::JsonCppReads(texts[i], &classic[i].root);

  zek_test::ScopedGlobalLocale german(zek_test::kGermanLocale);
  if (!german.ok())
    GTEST_SKIP() << german.missing();
  // The locale bites: JsonCpp on its own refuses a fraction here.
  ASSERT_FALSE(zek_test::JsonCppAccepts("[1.5]"));
  JsonTextReader reader;
  std::vector<std::string> differ;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    Json::Value root;
    Json::Value reader_root;
    if (ParseJson(text.data(), text.size(), &root) != classic[i].accepted ||
        !SameValue(root, classic[i].root) ||
        reader.IsJson(text.data(), text.size()) != classic[i].accepted ||
        reader.Parse(text.data(), text.size(), &reader_root) != classic[i].accepted ||
        !SameValue(reader_root, classic[i].root)) {
      differ.push_back(text.substr(0, 80));
    }
  }
  EXPECT_TRUE(differ.empty()) << std::to_string(differ.size())
                              << " texts read otherwise, the first: " << differ.front();
  EXPECT_EQ(std::locale(zek_test::kGermanLocale), std::locale());
}

}  // namespace
}  // namespace tavix
