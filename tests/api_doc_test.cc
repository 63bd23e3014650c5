// The C API's reference page and header against the code: every member of the parameter
// text that the core reads, every event code and every message type must be documented.
// A new one that is not fails here.

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rtc_base/messagequeue.h"
#include "rtc_base/physicalsocketserver.h"
#include "src/connection.h"
#include "src/kcp_connection.h"
#include "src/libzekcore.h"
#include "src/lingering_ends.h"
#include "src/websocket/websocket_client.h"
#include "tests/support/capabilities.h"
#include "tests/support/recording_observer.h"
#include "tests/support/ws_test_server.h"

namespace tavix {
namespace im {
namespace {

std::string ReadSource(const std::string& relative) {
  const std::string path = std::string(ZEK_SOURCE_DIR) + "/" + relative;
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// A row of a table whose first cell is `cell`, and whose second is `second` when given.
bool HasRow(const std::string& page, const std::string& cell, const std::string& second = "") {
  const std::string start = "| " + cell + " |" + (second.empty() ? "" : " " + second + " |");
  for (const std::string& line : Lines(page)) {
    if (line.compare(0, start.size(), start) == 0)
      return true;
  }
  return false;
}

// The members read from a JSON object by name in a source file: `["name"]`.
std::set<std::string> MembersReadIn(const std::string& source) {
  std::set<std::string> names;
  const std::regex member(R"re(\[\s*"([A-Za-z0-9_]+)"\s*\])re");
  for (std::sregex_iterator it(source.begin(), source.end(), member), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

struct Enumerator {
  std::string name;
  std::string value;
  bool commented;  // a comment on the lines before it
};

// The enumerators of `enum <name>` in the header, with whether each has a comment.
std::vector<Enumerator> EnumeratorsOf(const std::string& header, const std::string& name) {
  std::vector<Enumerator> found;
  const std::regex opening("^enum " + name + "\\b.*\\{");
  const std::regex enumerator(R"(^\s*(k[A-Za-z0-9]+) = (-?[0-9]+),)");
  bool inside = false;
  bool comment_before = false;
  for (const std::string& line : Lines(header)) {
    if (!inside) {
      inside = std::regex_search(line, opening);
      continue;
    }
    if (line.find("};") != std::string::npos)
      break;
    std::smatch match;
    if (std::regex_search(line, match, enumerator)) {
      const bool trailing = line.find("//") != std::string::npos;
      found.push_back({match[1], match[2], comment_before || trailing});
      comment_before = false;
    } else {
      comment_before = line.find("//") != std::string::npos;
    }
  }
  return found;
}

class ApiDocTest : public ::testing::Test {
 protected:
  const std::string page_ = ReadSource("docs/api.md");
  const std::string header_ = ReadSource("src/libzekcore.h");
};

TEST_F(ApiDocTest, EveryMemberOfTheParameterTextHasARow) {
  std::set<std::string> members;
  for (const Connection::ParamField& field : Connection::kParamFields)
    members.insert(field.name);
  // The manager reads the transport's name itself.
  members.insert("connection_type");
  for (const char* source : {"src/connection.cc", "src/zek_manager.cc"}) {
    for (const std::string& name : MembersReadIn(ReadSource(source)))
      members.insert(name);
  }
  for (const std::string& name : members) {
    EXPECT_TRUE(HasRow(page_, "\"" + name + "\""))
        << "docs/api.md has no row for the parameter member \"" << name << "\"";
  }
}

TEST_F(ApiDocTest, EveryEventCodeAndMessageTypeHasACommentAndARow) {
  const struct {
    const char* name;
    const char* first;
    int first_value;
  } enums[] = {
      {"ZEkEventCode", "kEventConnected", kEventConnected},
      {"ZEkMsgType", "kMsgText", kMsgText},
  };
  for (const auto& e : enums) {
    SCOPED_TRACE(e.name);
    const std::vector<Enumerator> values = EnumeratorsOf(header_, e.name);
    ASSERT_FALSE(values.empty()) << "no enum " << e.name << " in src/libzekcore.h";
    EXPECT_EQ(e.first, values.front().name);
    EXPECT_EQ(std::to_string(e.first_value), values.front().value);
    for (const Enumerator& value : values) {
      EXPECT_TRUE(value.commented) << value.name << " has no comment in src/libzekcore.h";
      EXPECT_TRUE(HasRow(page_, "`" + value.name + "`", value.value))
          << "docs/api.md has no row for " << value.name << " = " << value.value;
    }
  }
}

TEST_F(ApiDocTest, EveryFunctionHasACommentAndARow) {
  const std::regex function(R"(^ZEKCORE_EXPORT void ([A-Za-z]+)\()");
  const std::vector<std::string> lines = Lines(header_);
  size_t found = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    std::smatch match;
    if (!std::regex_search(lines[i], match, function))
      continue;
    found++;
    const std::string name = match[1];
    EXPECT_TRUE(i > 0 && lines[i - 1].compare(0, 2, "//") == 0)
        << name << " has no comment in src/libzekcore.h";
    const std::regex row("^\\| `" + name + "\\(");
    bool has_row = false;
    for (const std::string& line : Lines(page_))
      has_row = has_row || std::regex_search(line, row);
    EXPECT_TRUE(has_row) << "docs/api.md has no row for " << name;
  }
  EXPECT_GT(found, 0u) << "no exported function in src/libzekcore.h";
}

// Every function with C linkage that the shared library exports is on the page, also the
// one that apps never call.
TEST_F(ApiDocTest, EveryExportedFunctionIsOnThePage) {
  const std::string map = ReadSource("cmake/libzekcore.map");
  const std::regex name(R"(^\s+([A-Za-z_][A-Za-z0-9_]*);)");
  size_t found = 0;
  for (const std::string& line : Lines(map)) {
    std::smatch match;
    if (!std::regex_search(line, match, name))
      continue;
    found++;
    EXPECT_NE(page_.find("`" + match[1].str()), std::string::npos)
        << "docs/api.md does not name " << match[1] << ", which libzekcore.so exports";
  }
  EXPECT_GT(found, 0u) << "no exported name found in cmake/libzekcore.map";
}

// Every warning of the C API that the page lists, as the code writes it: adjacent
// literals joined, the texts that say a call does nothing.
TEST_F(ApiDocTest, EveryWarningOfTheCApiIsOnThePage) {
  const std::string source = ReadSource("src/libzekcore.cc");
  const std::regex literals(R"re(("[^"\n]*"\s*)+)re");
  const std::regex piece(R"re("([^"\n]*)")re");
  // The page wraps its lines: one blank stands for any run of them.
  const std::string page = std::regex_replace(page_, std::regex(R"(\s+)"), " ");
  size_t found = 0;
  for (std::sregex_iterator it(source.begin(), source.end(), literals), end; it != end; ++it) {
    const std::string run = (*it)[0];
    std::string text;
    for (std::sregex_iterator p(run.begin(), run.end(), piece), pend; p != pend; ++p)
      text += (*p)[1];
    if (text.find("does nothing") == std::string::npos)
      continue;
    found++;
    EXPECT_NE(page.find("\"" + text + "\""), std::string::npos)
        << "docs/api.md does not quote the warning \"" << text << "\"";
  }
  EXPECT_GT(found, 0u) << "no warning found in src/libzekcore.cc";
}

// The page shows the echo server's command line as the program takes it, and the README
// names the program.
TEST_F(ApiDocTest, TheEchoServerIsShownAsItRuns) {
  const std::string source = ReadSource("tools/demo/zekcore_echo_server.cc");
  std::smatch usage;
  ASSERT_TRUE(std::regex_search(source, usage, std::regex(R"(usage: %s ([^\\"]+)\\n)")))
      << "no usage line in tools/demo/zekcore_echo_server.cc";
  EXPECT_NE(page_.find("zekcore_echo_server " + usage[1].str()), std::string::npos)
      << "docs/api.md does not show zekcore_echo_server " << usage[1];
  EXPECT_NE(ReadSource("README.md").find("zekcore_echo_server"), std::string::npos);
}

// The README and the page give each transport's text limit as the code has it, and warn
// that the switch from WebSocket to KCP refuses the texts between the two.
TEST_F(ApiDocTest, TheTextLimitsAndTheSwitchBetweenThemAreTheCodes) {
  const std::string kcp = std::to_string(KcpConnection::kMaxTextSize);
  const std::string ws = std::to_string(WebsocketClient::kMaxSendPayload);
  const std::string gap = std::to_string(KcpConnection::kMaxTextSize + 1) + " to " + ws + " bytes";
  for (const char* file : {"README.md", "docs/api.md"}) {
    SCOPED_TRACE(file);
    // Lines are wrapped: one blank stands for any run of them.
    const std::string text = std::regex_replace(ReadSource(file), std::regex(R"(\s+)"), " ");
    EXPECT_NE(text.find("at most " + kcp + " bytes"), std::string::npos)
        << "no KCP limit of " << kcp << " bytes";
    EXPECT_NE(text.find("at most " + ws), std::string::npos)
        << "no WebSocket limit of " << ws << " bytes";
    EXPECT_NE(text.find(gap), std::string::npos) << "nothing says the switch refuses " << gap;
  }
}

// The page quotes the slow-step line as the code writes it, with the code's threshold.
TEST_F(ApiDocTest, TheSlowStepLineIsQuotedWithItsThreshold) {
  const std::string source = ReadSource("rtc_base/messagequeue.cc");
  ASSERT_NE(source.find("\"Message took \""), std::string::npos);
  ASSERT_NE(source.find("\"ms to dispatch. Posted from: \""), std::string::npos);
  const std::string page = std::regex_replace(page_, std::regex(R"(\s+)"), " ");
  EXPECT_NE(page.find("\"Message took Nms to dispatch. Posted from: \""), std::string::npos);
  EXPECT_NE(page.find("lasts " + std::to_string(rtc::kSlowDispatchThresholdMs) + " ms or more"),
            std::string::npos);
}

// The bounds of the app's end in the README, on the page and in the design note are the
// code's: how long an ended session still delivers without progress and at most, the
// shut-down's one last wait, and how many ended sessions, holding how much, may deliver
// at once.
TEST_F(ApiDocTest, TheBoundsOfTheAppsEndAreTheCodes) {
  const auto seconds = [](int ms) {
    std::ostringstream text;
    text << ms / 1000.0;
    return text.str();
  };
  const std::string idle = "after " + seconds(rtc::PhysicalSocketServer::kLingerIdleMs) +
                           " s without progress, and after " +
                           seconds(rtc::PhysicalSocketServer::kLingerLimitMs) + " s in any case";
  const std::string last = seconds(rtc::PhysicalSocketServer::kFinalLingerMs) + " s in all";
  const std::string many =
      "at most " + std::to_string(rtc::PhysicalSocketServer::kMaxLingering) + " ended sessions";
  const std::string held =
      "at most " + std::to_string(LingeringEnds::kMaxBytes / (1024 * 1024)) + " MiB";
  for (const char* source : {"docs/api.md", "README.md"}) {
    SCOPED_TRACE(source);
    const std::string page = std::regex_replace(ReadSource(source), std::regex(R"(\s+)"), " ");
    std::string lower = page;
    for (char& c : lower)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (std::string quote : {idle, last, many, held}) {
      for (char& c : quote)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(lower.find(quote), std::string::npos) << "it does not say \"" << quote << "\"";
    }
  }
  // The design note names the constants, with their values.
  const std::string design =
      std::regex_replace(ReadSource("docs/design.md"), std::regex(R"(\s+)"), " ");
  const std::string named[] = {
      "`kLingerIdleMs` (" + seconds(rtc::PhysicalSocketServer::kLingerIdleMs) + " s)",
      "`kLingerLimitMs` (" + seconds(rtc::PhysicalSocketServer::kLingerLimitMs) + " s)",
      "`kFinalLingerMs` (" + std::to_string(rtc::PhysicalSocketServer::kFinalLingerMs) + " ms)",
      "`kMaxLingering` (" + std::to_string(rtc::PhysicalSocketServer::kMaxLingering) + ")",
      "`kMaxBytes` (" + std::to_string(LingeringEnds::kMaxBytes / (1024 * 1024)) + " MiB",
  };
  for (const std::string& quote : named)
    EXPECT_NE(design.find(quote), std::string::npos) << "design.md does not say " << quote;
}

// What a normal wss session prints on standard error is the page's list: a session that
// logs in, sends and receives a text and is ended by the app prints no line of the TLS
// layer that the list does not hold (`<...>` there stands for a text that varies).
TEST_F(ApiDocTest, ANormalWssSessionPrintsOnlyTheListedLines) {
  const std::string heading = "### A normal wss session on standard error";
  const size_t at = page_.find(heading);
  ASSERT_NE(at, std::string::npos) << "the page has no \"" << heading << "\"";
  const size_t open = page_.find("```\n", at);
  const size_t close = page_.find("```\n", open + 4);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
  std::vector<std::regex> listed;
  for (const std::string& line : Lines(page_.substr(open + 4, close - open - 4))) {
    std::string pattern;
    const std::string marked = std::regex_replace(line, std::regex(R"(<[^>]*>)"), "\x01");
    for (char c : marked) {
      if (c == '\x01')
        pattern += ".*";
      else if (strchr(R"(\^$.|?*+()[]{})", c))
        pattern += std::string("\\") + c;
      else
        pattern += c;
    }
    listed.emplace_back(pattern);
  }

  for (bool app_ends : {true, false}) {
    SCOPED_TRACE(app_ends ? "the app ends the session" : "the server ends it");
    zek_test::WsTestServerOptions options;
    options.tls = true;
    zek_test::WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    zek_test::RecordingObserver observer;
    if (!zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }))
      GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
    Json::Value params = zek_test::ImParamObject(1, 1, server.port());
    params["connection_type"] = "websocket";
    params["tls"] = "enable";
    testing::internal::CaptureStderr();
    ConnectImServer(zek_test::JsonText(params).c_str());
    const bool connected = observer.WaitForEvents(1);
    SendUserMessage("{\"over\":\"tls\"}", 15, kMsgText);
    const bool echoed = observer.WaitForMessages(1);
    if (app_ends) {
      DisConnectImServer();
      observer.WaitForEvents(2);
    } else {
      server.SendClose(zek_test::WsClosePayload(1000, ""));
      observer.WaitForEvents(2);
      DisConnectImServer();
    }
    UnInitialize();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(echoed);
    for (const std::string& line : Lines(err)) {
      const size_t text = line.find("): ");
      if (line.rfind("(", 0) != 0 || text == std::string::npos)
        continue;
      const std::string said = line.substr(text + 3);
      // The slow-step line, listed apart, comes of a busy machine, not of the session.
      if (said.rfind("Message took ", 0) == 0)
        continue;
      bool found = false;
      for (const std::regex& pattern : listed)
        found = found || std::regex_match(said, pattern);
      EXPECT_TRUE(found) << "not on the page's list: \"" << said << "\"";
    }
  }
}

}  // namespace
}  // namespace im
}  // namespace tavix
