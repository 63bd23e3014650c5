// ctest-labels: threading slow
// The WebSocket transport on a worker thread against the loopback WebSocket test
// server, plain and over TLS. Timers run on the fake clock where a test would
// otherwise wait for tens of seconds; one test waits for the real login time-out.

#include "src/websocket_connection.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/thread.h"
#include "rtc_base/timeutils.h"
#include "src/lingering_ends.h"
#include "tests/support/fake_clock.h"
#include "tests/support/run_on.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace tavix {
namespace im {
namespace {

using zek_test::RunOn;
using zek_test::WaitUntil;
using zek_test::WsHandshakeOptions;
using zek_test::WsHandshakeReply;
using zek_test::WsSendOptions;
using zek_test::WsTestServer;
using zek_test::WsTestServerOptions;

// Ports that nothing listens on stand in for the transport a case does not use.
constexpr int kUnusedPort = 1;

std::string Params(const std::string& ip, int ws_port, int wss_port, const char* tls) {
  std::string text = R"({"server_ip":")" + ip + R"(","server_port_kcp":9,"server_port_ws":)" +
                     std::to_string(ws_port) + R"(,"server_port_wss":)" + std::to_string(wss_port) +
                     R"(,"account_id":"acc","app_id":"app","device_type":"ios",)"
                     R"("token":"tok","deviceid":"dev")";
  if (tls)
    text += R"(,"tls":")" + std::string(tls) + "\"";
  return text + "}";
}

struct Status {
  Connection::ConnStatus status;
  unsigned int code;
  std::string text;
};

// Records the connection's two signals on the worker thread for the test thread.
class Reporter : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void Attach(Connection* connection) {
    connection->SignalStatusChange.connect(this, &Reporter::OnStatus);
    connection->SignalRecvMessage.connect(this, &Reporter::OnMessage);
  }
  std::vector<Status> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  void OnStatus(Connection*, Connection::ConnStatus status, unsigned int code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back({status, code, text});
  }
  void OnMessage(Connection*, std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text);
  }

  mutable std::mutex mutex_;
  std::vector<Status> statuses_;
  std::vector<std::string> messages_;
};

// What the process writes to standard error from construction until Take, or until the
// end of the scope when a test stopped before it.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_)
      Take();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// The connection with a view of its insides and a count of its keep-alive checks.
class ProbeConnection : public WebSocketConnection {
 public:
  explicit ProbeConnection(LingeringEnds* lingering) : WebSocketConnection(lingering) {}
  void OnMessage(rtc::Message* msg) override {
    if (msg->id_ == kKeepAliveId)
      ++keep_alive_checks;
    WebSocketConnection::OnMessage(msg);
  }
  WebsocketClient* client() const { return ws_client_.get(); }
  size_t buffered() const { return recv_buffer_.size(); }
  size_t buffer_capacity() const { return recv_buffer_.capacity(); }

  std::atomic<int> keep_alive_checks{0};
};

class WebSocketConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = rtc::Thread::CreateWithSocketServer();
    ASSERT_TRUE(worker_->Start());
  }

  void TearDown() override {
    End();
    RunOn(worker_.get(), [&] { lingering_.reset(); });
    worker_->Stop();
    clock_.reset();
  }

  // Ends the connection and starts the next case with a clean record.
  void Restart() {
    End();
    reporter_ = std::make_unique<Reporter>();
  }

  // The fake clock, installed before anything arms a timer.
  void UseFakeClock() {
    clock_ = std::make_unique<zek_test::ScopedFakeClock>(int64_t{1000000} *
                                                         rtc::kNumNanosecsPerMillisec);
  }

  // Moves the fake clock and lets the worker thread run what came due: the first
  // send wakes it, the second returns only after the cycle that ran the due
  // messages.
  // The worker first finishes what it is at: a report is raised before the timer that
  // follows it is armed, and arming reads the clock.
  void Advance(int64_t ms) {
    Settle();
    clock_->AdvanceTimeMillis(ms);
    Settle();
  }

  void Settle() {
    RunOn(worker_.get(), [] {});
    RunOn(worker_.get(), [] {});
  }

  WsTestServer* StartServer(WsTestServerOptions options = WsTestServerOptions()) {
    servers_.push_back(std::make_unique<WsTestServer>(options));
    EXPECT_TRUE(servers_.back()->Start());
    return servers_.back().get();
  }

  std::string PlainParams(const WsTestServer& server) {
    return Params("127.0.0.1", server.port(), kUnusedPort, nullptr);
  }

  // "/wss" for a TLS server, "/ws" for a plain one.
  std::string ParamsFor(const WsTestServer& server) {
    return server.tls() ? Params("127.0.0.1", kUnusedPort, server.port(), "enable")
                        : PlainParams(server);
  }

  // The app's end of the next connections goes on delivering after the connection has
  // gone, as in the core.
  void UseLingeringEnds() {
    RunOn(worker_.get(), [&] {
      lingering_ = std::make_unique<LingeringEnds>(
          static_cast<rtc::PhysicalSocketServer*>(worker_->socketserver()));
    });
  }

  bool Connect(const std::string& params, unsigned int timeout_ms = 10000) {
    bool ok = false;
    RunOn(worker_.get(), [&] {
      conn_ = new ProbeConnection(lingering_.get());
      EXPECT_TRUE(conn_->Init(params));
      reporter_->Attach(conn_);
      ok = conn_->ConnectServer(timeout_ms, 1400);
    });
    return ok;
  }

  // Runs `body` as a message posted to the worker, behind those posted before it (RunOn
  // sends, and a sent message goes ahead of them), and waits until it has run.
  void PostAndWait(std::function<void()> body) {
    struct Posted : rtc::MessageHandler {
      explicit Posted(std::function<void()> body) : body(std::move(body)) {}
      void OnMessage(rtc::Message*) override {
        body();
        done = true;
      }
      std::function<void()> body;
      std::atomic<bool> done{false};
    };
    Posted posted(std::move(body));
    worker_->Post(RTC_FROM_HERE, &posted);
    ASSERT_TRUE(WaitUntil([&] { return posted.done.load(); }));
  }

  // DisConnectServer and deletion, as the manager ends a connection.
  void End() {
    RunOn(worker_.get(), [&] {
      if (!conn_)
        return;
      conn_->DisConnectServer();
      delete conn_;
      conn_ = nullptr;
    });
  }

  bool WaitForStatuses(size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return WaitUntil([&] { return reporter_->statuses().size() >= count; }, limit);
  }

  // A server (plain unless `options` ask for TLS) and a connection logged in to it.
  WsTestServer* LogIn(WsTestServerOptions options = WsTestServerOptions()) {
    WsTestServer* server = StartServer(options);
    EXPECT_TRUE(Connect(ParamsFor(*server)));
    EXPECT_TRUE(WaitForStatuses(1));
    const std::vector<Status> s = reporter_->statuses();
    EXPECT_EQ(s.size(), 1u);
    if (!s.empty()) {
      EXPECT_EQ(s[0].status, Connection::kConnLoggedIn);
    }
    return server;
  }

  bool IsConnected() {
    bool connected = false;
    RunOn(worker_.get(), [&] { connected = conn_->IsConnected(); });
    return connected;
  }

  std::vector<std::unique_ptr<WsTestServer>> servers_;
  std::unique_ptr<zek_test::ScopedFakeClock> clock_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<Reporter> reporter_ = std::make_unique<Reporter>();
  ProbeConnection* conn_ = nullptr;  // created, used and deleted on the worker thread
  // Where the app's end hands its session, as the manager's does; none unless a test
  // makes it (UseLingeringEnds). The worker thread.
  std::unique_ptr<LingeringEnds> lingering_;
};

TEST_F(WebSocketConnectionTest, TlsSettingChoosesPathAndPort) {
  WsTestServer* plain = StartServer();
  WsTestServerOptions tls_options;
  tls_options.tls = true;
  WsTestServer* secure = StartServer(tls_options);
  struct Case {
    const char* tls;  // null: no "tls" member
    bool secure;
  };
  const Case cases[] = {{"enable", true}, {"Enable", false}, {"true", false},
                        {"", false},      {nullptr, false},  {"disable", false}};
  size_t plain_upgrades = 0, secure_upgrades = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls ? c.tls : "(absent)");
    const size_t before = reporter_->statuses().size();
    ASSERT_TRUE(Connect(Params("127.0.0.1", plain->port(), secure->port(), c.tls)));
    ASSERT_TRUE(WaitForStatuses(before + 1));
    EXPECT_EQ(reporter_->statuses().back().status, Connection::kConnLoggedIn);
    WsTestServer* used = c.secure ? secure : plain;
    (c.secure ? secure_upgrades : plain_upgrades)++;
    EXPECT_EQ(plain->upgrade_count(), plain_upgrades);
    EXPECT_EQ(secure->upgrade_count(), secure_upgrades);
    EXPECT_EQ(used->upgrade_requests().back().path, c.secure ? "/wss" : "/ws");
    End();
  }
  EXPECT_EQ(secure->tls_handshakes(), 1u);
}

// A second ConnectServer on the same connection starts over. Over TLS the new client's
// adapter must keep a live certificate verifier: the test server's chain is trusted by
// nothing else, so the second handshake calls it.
TEST_F(WebSocketConnectionTest, ConnectingAgainOverTlsLogsInAgain) {
  WsTestServerOptions options;
  options.tls = true;
  WsTestServer* server = StartServer(options);
  ASSERT_TRUE(Connect(Params("127.0.0.1", kUnusedPort, server->port(), "enable")));
  ASSERT_TRUE(WaitForStatuses(1));
  EXPECT_EQ(reporter_->statuses().back().status, Connection::kConnLoggedIn);

  bool ok = false;
  RunOn(worker_.get(), [&] { ok = conn_->ConnectServer(10000, 1400); });
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(reporter_->statuses().back().status, Connection::kConnLoggedIn);
  EXPECT_EQ(server->tls_handshakes(), 2u);
  EXPECT_EQ(server->login_count(), 2u);
  EXPECT_TRUE(IsConnected());
}

TEST_F(WebSocketConnectionTest, UpgradeRequestNamesTheServerIp) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    WsTestServerOptions options;
    options.tls = tls;
    WsTestServer* server = StartServer(options);
    const std::string params =
        tls ? Params("127.0.0.1", kUnusedPort, server->port(), "enable") : PlainParams(*server);
    ASSERT_TRUE(Connect(params));
    ASSERT_TRUE(WaitUntil([&] { return server->upgrade_count() == 1; }));
    const zek_test::WsUpgradeRequest request = server->upgrade_requests()[0];
    EXPECT_EQ(request.request_line, tls ? "GET /wss HTTP/1.1" : "GET /ws HTTP/1.1");
    EXPECT_EQ(request.Header("Host"), "127.0.0.1");
    EXPECT_EQ(request.Header("Origin"), "http://127.0.0.1");
    EXPECT_EQ(request.Header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(request.Header("Sec-WebSocket-Key").size(), 24u);
    End();
  }
}

TEST_F(WebSocketConnectionTest, LogsInWithTheJsonObjectAndAFreshSid) {
  WsTestServer* server = StartServer();
  std::vector<std::string> sids;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const size_t before = reporter_->statuses().size();
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitForStatuses(before + 1));
    ASSERT_EQ(server->login_count(), static_cast<size_t>(attempt + 1));
    const std::string login = server->logins().back();
    const std::string sid_field = "   \"sid\" : \"";
    const size_t at = login.find(sid_field);
    ASSERT_NE(at, std::string::npos) << login;
    const std::string sid = login.substr(at + sid_field.size(), 36);
    sids.push_back(sid);
    // Members in key order, one a line, three blanks in.
    EXPECT_EQ(login,
              "{\n"
              "   \"accid\" : \"acc\",\n"
              "   \"appid\" : \"app\",\n"
              "   \"device\" : \"ios\",\n"
              "   \"deviceid\" : \"dev\",\n"
              "   \"sid\" : \"" +
                  sid +
                  "\",\n"
                  "   \"token\" : \"tok\"\n"
                  "}");
    for (size_t i = 0; i < sid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(sid[i], '-') << sid;
      } else {
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(sid[i]))) << sid;
      }
    }
    // The login is the first frame: one masked text frame.
    const std::vector<zek_test::WsFrame> frames = server->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].opcode, zek_test::kWsOpText);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_TRUE(frames[0].masked);
    End();
  }
  EXPECT_NE(sids[0], sids[1]);
}

TEST_F(WebSocketConnectionTest, ReadsTheLoginReply) {
  struct Case {
    const char* name;
    std::string reply;
    Connection::ConnStatus status;
    unsigned int code;
    std::string text;
    bool connected;
  };
  const std::string denied = R"({"code":5003,"msg":"denied"})";
  const std::string format = "login failed, response format error";
  const Case cases[] = {
      {"code 0", R"({"code":0,"msg":"ok"})", Connection::kConnLoggedIn, 0, "", true},
      {"code 5003", denied, Connection::kConnRefused, 5003, denied, false},
      {"negative code", R"({"code":-7})", Connection::kConnRefused, static_cast<unsigned>(-7),
       R"({"code":-7})", false},
      {"no code", R"({"msg":"x"})", Connection::kConnFailed, 6, format, false},
      {"code null", R"({"code":null})", Connection::kConnFailed, 6, format, false},
      {"array", "[1,2]", Connection::kConnFailed, 6, format, false},
      {"code a string", R"({"code":"abc"})", Connection::kConnFailed, 6, format, false},
      {"code an object", R"({"code":{"a":0}})", Connection::kConnFailed, 6, format, false},
      {"code out of range", R"({"code":4294967296})", Connection::kConnFailed, 6, format, false},
      {"code a boolean", R"({"code":false})", Connection::kConnFailed, 6, format, false},
      {"a number", "0", Connection::kConnFailed, 6, format, false},
  };
  WsTestServer* server = StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetLoginReply(true, c.reply);
    const size_t before = reporter_->statuses().size();
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitForStatuses(before + 1));
    Settle();
    const std::vector<Status> s = reporter_->statuses();
    ASSERT_EQ(s.size(), before + 1);
    EXPECT_EQ(s.back().status, c.status);
    EXPECT_EQ(s.back().code, c.code);
    EXPECT_EQ(s.back().text, c.text);
    EXPECT_EQ(IsConnected(), c.connected);
    End();
  }
}

TEST_F(WebSocketConnectionTest, IgnoresRepliesThatAreNotJson) {
  // Nesting past the reader's limit makes the reader throw; that is no JSON either.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& junk : {std::string("this is not json"), deep, std::string()}) {
    WsTestServerOptions options;
    options.send_login_reply = false;
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
    ASSERT_TRUE(server->SendText(junk));
    ASSERT_TRUE(server->SendText(R"({"code":0})"));
    ASSERT_TRUE(WaitForStatuses(1));
    Settle();
    ASSERT_EQ(reporter_->statuses().size(), 1u);
    EXPECT_EQ(reporter_->statuses()[0].status, Connection::kConnLoggedIn);
    Restart();
  }
}

TEST_F(WebSocketConnectionTest, NoLoginReplyTimesOutAfterFiveSeconds) {
  WsTestServerOptions options;
  options.login_reply = "this is not json";
  WsTestServer* server = StartServer(options);
  ASSERT_TRUE(Connect(PlainParams(*server)));
  ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForStatuses(1, std::chrono::milliseconds(8000)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4800));
  const Status s = reporter_->statuses()[0];
  EXPECT_EQ(s.status, Connection::kConnFailed);
  EXPECT_EQ(s.code, 4u);
  EXPECT_EQ(s.text, "login server timeout");
  // The connection stopped itself: the client and its socket are gone.
  EXPECT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
  RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->client(), nullptr); });
}

TEST_F(WebSocketConnectionTest, ConnectTimeOutEndsTheAttempt) {
  WsTestServerOptions options;
  options.handshake.reply = WsHandshakeReply::kNone;
  WsTestServer* server = StartServer(options);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Connect(PlainParams(*server), 300));
  ASSERT_TRUE(WaitForStatuses(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  const Status s = reporter_->statuses()[0];
  EXPECT_EQ(s.status, Connection::kConnFailed);
  EXPECT_EQ(s.code, 4u);
  EXPECT_EQ(s.text, "connect server timeout");
  EXPECT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
  RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->client(), nullptr); });
  Settle();
  EXPECT_EQ(reporter_->statuses().size(), 1u);
}

TEST_F(WebSocketConnectionTest, ConnectTimeOutOfTheManagerIsTenSeconds) {
  UseFakeClock();
  WsTestServerOptions options;
  options.handshake.reply = WsHandshakeReply::kNone;
  WsTestServer* server = StartServer(options);
  ASSERT_TRUE(Connect(PlainParams(*server), 10000));
  ASSERT_TRUE(WaitUntil([&] { return server->upgrade_count() == 1; }));
  Advance(9999);
  EXPECT_TRUE(reporter_->statuses().empty());
  Advance(1);
  ASSERT_TRUE(WaitForStatuses(1));
  EXPECT_EQ(reporter_->statuses()[0].text, "connect server timeout");
  // An opened connection cancels it.
  End();
  WsTestServer* answering = StartServer();
  ASSERT_TRUE(Connect(PlainParams(*answering), 10000));
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(reporter_->statuses()[1].status, Connection::kConnLoggedIn);
  Advance(10000);
  EXPECT_EQ(reporter_->statuses().size(), 2u);
}

TEST_F(WebSocketConnectionTest, ConnectServerFailsWhenNoClientCanBeMade) {
  UseFakeClock();
  // An IPv6 address for the IPv4 socket: the connect fails at once.
  for (const char* tls : {"disable", "enable"}) {
    SCOPED_TRACE(tls);
    EXPECT_FALSE(Connect(Params("::1", 80, 443, tls)));
    RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->client(), nullptr); });
    // No timer was armed.
    Advance(60000);
    EXPECT_TRUE(reporter_->statuses().empty());
    End();
  }
}

TEST_F(WebSocketConnectionTest, HandsOnJsonMessagesAfterLogin) {
  WsTestServer* server = LogIn();
  ASSERT_TRUE(server->SendText(R"({"a":1})"));
  ASSERT_TRUE(server->SendText("not json"));
  ASSERT_TRUE(server->SendText(R"({"b":2})"));
  // The manager cuts at a zero byte; the transport hands on every byte.
  const std::string with_zero = std::string(R"({"c":3})") + '\0' + "tail";
  ASSERT_TRUE(server->SendText(with_zero));
  ASSERT_TRUE(WaitUntil([&] { return reporter_->messages().size() >= 3; }));
  Settle();
  const std::vector<std::string> m = reporter_->messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], R"({"a":1})");
  EXPECT_EQ(m[1], R"({"b":2})");
  EXPECT_EQ(m[2], with_zero);
  EXPECT_EQ(reporter_->statuses().size(), 1u);
}

TEST_F(WebSocketConnectionTest, ReassemblesFragmentedMessages) {
  WsTestServer* server = LogIn();
  std::string big = R"({"payload":")";
  big += std::string(30000, 'x');
  big += R"("})";
  struct Case {
    const char* name;
    std::string text;
    WsSendOptions options;
  };
  WsSendOptions three;
  three.fragments = 3;
  WsSendOptions with_pong = three;
  with_pong.pong_between = true;
  const Case cases[] = {
      {"three frames", R"({"part":"one two three"})", three},
      {"longer than the first buffer", big, three},
      {"a pong between the fragments", R"({"part":"one two three"})", with_pong},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->SendText(c.text, c.options));
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return reporter_->messages().size() >= expected; }));
    EXPECT_TRUE(reporter_->messages().back() == c.text);
    RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->buffered(), 0u); });
  }
  RunOn(worker_.get(), [&] {
    // Grown for the long message and kept for the next.
    EXPECT_GE(conn_->buffer_capacity(), big.size());
  });
  EXPECT_EQ(reporter_->messages().size(), expected);
}

// A message collected from fragments may reach the limit; past it the connection ends
// as the client ends on a frame too long, with one line on standard error, the grown
// buffer goes at once, and the closed client reports nothing more of its own. The
// fragments are near the largest a frame may be, which over TLS spreads each over
// several records.
TEST_F(WebSocketConnectionTest, FragmentedMessagesHaveASizeLimit) {
  const size_t limit = WebSocketConnection::kWsMaxMessageSize;
  const std::string line =
      "WebSocket message longer than " + std::to_string(limit) + " bytes: the connection ends";
  // Megabytes through TLS on a loaded machine, or under a sanitizer.
  const std::chrono::milliseconds transfer(20000);
  const auto json_of_size = [](size_t size) {
    return R"({"p":")" + std::string(size - 8, 'x') + R"("})";
  };
  const std::string at_limit = json_of_size(limit);
  const std::string over_limit = json_of_size(limit + 1);
  // About 58 KiB each.
  WsSendOptions large;
  large.fragments = 18;
  struct Case {
    const char* name;
    bool log_in;
    std::function<bool(WsTestServer*)> send;
    bool delivered;
    Connection::ConnStatus status;  // of the end, when not delivered
  };
  const Case cases[] = {
      {"exactly the limit", true, [&](WsTestServer* s) { return s->SendText(at_limit, large); },
       true, Connection::kConnLoggedIn},
      {"one byte over", true, [&](WsTestServer* s) { return s->SendText(over_limit, large); },
       false, Connection::kConnLost},
      {"never finished", true,
       [&](WsTestServer* s) { return s->SendUnfinishedMessage(limit + 200000); }, false,
       Connection::kConnLost},
      {"never finished, before login", false,
       [&](WsTestServer* s) { return s->SendUnfinishedMessage(limit + 200000); }, false,
       Connection::kConnRefused},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      WsTestServerOptions options;
      options.tls = tls;
      options.send_login_reply = c.log_in;
      options.echo = false;
      WsTestServer* server = StartServer(options);
      ASSERT_TRUE(Connect(tls ? Params("127.0.0.1", kUnusedPort, server->port(), "enable")
                              : PlainParams(*server)));
      const size_t reports = c.log_in ? 1 : 0;
      if (c.log_in) {
        ASSERT_TRUE(WaitForStatuses(1));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
      }
      StderrCapture log;
      ASSERT_TRUE(c.send(server));
      if (c.delivered) {
        ASSERT_TRUE(WaitUntil([&] { return reporter_->messages().size() == 1; }, transfer));
        EXPECT_TRUE(reporter_->messages()[0] == at_limit);
        EXPECT_TRUE(IsConnected());
        RunOn(worker_.get(), [&] {
          EXPECT_EQ(conn_->buffered(), 0u);
          EXPECT_GE(conn_->buffer_capacity(), limit);
        });
      } else {
        ASSERT_TRUE(WaitForStatuses(reports + 1, transfer));
        const Status end = reporter_->statuses().back();
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.code, 3u);
        EXPECT_EQ(end.text, "context too long");
        EXPECT_FALSE(IsConnected());
        EXPECT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }, transfer));
        RunOn(worker_.get(), [&] {
          EXPECT_EQ(conn_->buffered(), 0u);
          EXPECT_EQ(conn_->buffer_capacity(), WebSocketConnection::kWsRecvBufferSize);
        });
        EXPECT_TRUE(reporter_->messages().empty());
      }
      Settle();
      EXPECT_EQ(reporter_->statuses().size(), reports + (c.delivered ? 0 : 1));
      const std::string said = log.Take();
      size_t lines = 0;
      for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1))
        ++lines;
      EXPECT_EQ(lines, c.delivered ? 0u : 1u) << said;
      Restart();
    }
  }
}

// A message that fails the connection part-way: the fragments gathered before the one
// that breaks the protocol are dropped with it, and the end is the client's own failure.
// The same message whole still arrives.
TEST_F(WebSocketConnectionTest, AMessageThatFailsPartWayIsDroppedWhole) {
  const auto fragment = [](int opcode, const std::string& payload, bool fin) {
    zek_test::WsFrameToSend frame;
    frame.opcode = opcode;
    frame.payload = payload;
    frame.fin = fin;
    return zek_test::EncodeWsFrame(frame);
  };
  const std::string head = fragment(zek_test::kWsOpText, R"({"t":")", false) +
                           fragment(zek_test::kWsOpContinuation, "\xE2\x82", false);
  struct Case {
    const char* name;
    std::string last;
    uint16_t status;  // 0: the message arrives
  };
  const Case cases[] = {
      {"valid", fragment(zek_test::kWsOpContinuation, "\xAC\"}", true), 0},
      {"not UTF-8", fragment(zek_test::kWsOpContinuation, "\xFF\"}", true), 1007},
      {"a new message", fragment(zek_test::kWsOpText, "{}", true), 1002},
      {"RSV1", "\xC0\x02\"}", 1002},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "/wss " : "/ws ") + c.name);
      WsTestServerOptions options;
      options.tls = tls;
      WsTestServer* server = LogIn(options);
      ASSERT_TRUE(server->SendRaw(head));
      ASSERT_TRUE(WaitUntil([&] {
        size_t buffered = 0;
        RunOn(worker_.get(), [&] { buffered = conn_->buffered(); });
        return buffered == 8;
      }));
      ASSERT_TRUE(server->SendRaw(c.last));
      if (c.status == 0) {
        ASSERT_TRUE(WaitUntil([&] { return reporter_->messages().size() == 1; }));
        EXPECT_EQ(reporter_->messages()[0], "{\"t\":\"\xE2\x82\xAC\"}");
        EXPECT_TRUE(IsConnected());
      } else {
        ASSERT_TRUE(WaitForStatuses(2));
        const Status end = reporter_->statuses()[1];
        EXPECT_EQ(end.status, Connection::kConnLost);
        EXPECT_EQ(end.code, 3u);
        ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
        const std::vector<zek_test::WsFrame> frames = server->frames();
        ASSERT_EQ(frames.size(), 2u);  // the login, then the close
        EXPECT_EQ(frames[1].opcode, zek_test::kWsOpClose);
        EXPECT_TRUE(frames[1].payload == zek_test::WsClosePayload(c.status, ""));
        EXPECT_TRUE(reporter_->messages().empty());
        EXPECT_FALSE(IsConnected());
      }
      RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->buffered(), 0u); });
      Restart();
    }
  }
}

// The handshake answer is checked strictly: a 101 whose headers upgrade to something else,
// keep the connection, or name an extension or sub-protocol the client did not ask for
// fails the attempt as a refused handshake does; header names and the upgrade token in
// any letter case still open it.
TEST_F(WebSocketConnectionTest, StrictHandshakeRefusesWhatItDidNotAskFor) {
  const std::string accept = "Sec-WebSocket-Accept: {accept}\r\n";
  struct Case {
    const char* name;
    std::string response;
    bool opens;
  };
  const Case cases[] = {
      {"names and token in any case",
       "HTTP/1.1 101 Switching Protocols\r\nuPGRADE: WEBSOCKET\r\nconnection: keep-alive, "
       "UPGRADE\r\nSEC-WEBSOCKET-ACCEPT: {accept}\r\n\r\n",
       true},
      {"Upgrade: h2c",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept +
           "\r\n",
       false},
      {"Connection: keep-alive",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" +
           accept + "\r\n",
       false},
      {"an extension",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
       "Upgrade\r\nSec-WebSocket-Extensions: permessage-deflate\r\n" +
           accept + "\r\n",
       false},
      {"a sub-protocol",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
       "Upgrade\r\nSec-WebSocket-Protocol: chat\r\n" +
           accept + "\r\n",
       false},
      // A server that wants a port in the Host header, which the client never sends.
      {"400", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false},
      {"status 1011",
       "HTTP/1.1 1011 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           accept + "\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServerOptions options;
    options.handshake.reply = WsHandshakeReply::kCustom;
    options.handshake.custom_response = c.response;
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitForStatuses(1));
    const Status s = reporter_->statuses()[0];
    if (c.opens) {
      EXPECT_EQ(s.status, Connection::kConnLoggedIn);
    } else {
      EXPECT_EQ(s.status, Connection::kConnRefused);
      EXPECT_EQ(s.code, 3u);
      EXPECT_EQ(s.text, "handshake error");
      EXPECT_EQ(server->login_count(), 0u);
    }
    Restart();
  }
}

TEST_F(WebSocketConnectionTest, PingsKeepTheConnectionAliveAndSilenceLosesItOnce) {
  UseFakeClock();
  WsTestServer* server = LogIn();
  // A ping every 30 s for 150 s: the checks every 10 s find it alive.
  int checks = 0;
  for (int second = 10; second <= 150; second += 10) {
    Advance(10000);
    ++checks;
    ASSERT_TRUE(WaitUntil([&] { return conn_->keep_alive_checks.load() == checks; }));
    if (second % 30 == 0) {
      const size_t pongs = server->pongs_received();
      ASSERT_TRUE(server->SendPing());
      ASSERT_TRUE(WaitUntil([&] { return server->pongs_received() == pongs + 1; }));
      // The pong goes out before the connection hears of the ping.
      Settle();
    }
  }
  EXPECT_EQ(reporter_->statuses().size(), 1u);
  // Silence from 150 s: the checks at 160 to 190 s still pass (40 s is allowed),
  // the one at 200 s reports the loss.
  for (int second = 160; second <= 190; second += 10) {
    Advance(10000);
    ++checks;
    ASSERT_TRUE(WaitUntil([&] { return conn_->keep_alive_checks.load() == checks; }));
    EXPECT_EQ(reporter_->statuses().size(), 1u) << second;
  }
  Advance(10000);
  ASSERT_TRUE(WaitForStatuses(2));
  const Status lost = reporter_->statuses()[1];
  EXPECT_EQ(lost.status, Connection::kConnLost);
  EXPECT_EQ(lost.code, 5u);
  EXPECT_EQ(lost.text, "can not recv server's response, please reconnect");
  // Once: no further check is made, and the flag stays up for the manager.
  Advance(60000);
  EXPECT_EQ(conn_->keep_alive_checks.load(), checks + 1);
  EXPECT_EQ(reporter_->statuses().size(), 2u);
  EXPECT_TRUE(IsConnected());
}

TEST_F(WebSocketConnectionTest, DataFramesAndPongsAreNoSignOfLife) {
  UseFakeClock();
  WsTestServer* server = LogIn();
  for (int i = 0; i < 5; ++i) {
    Advance(10000);
    ASSERT_TRUE(server->SendText(R"({"still":"here"})"));
    zek_test::WsFrameToSend pong;
    pong.opcode = zek_test::kWsOpPong;
    ASSERT_TRUE(server->SendFrame(pong));
    ASSERT_TRUE(
        WaitUntil([&] { return reporter_->messages().size() == static_cast<size_t>(i + 1); }));
  }
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(reporter_->statuses()[1].code, 5u);
}

// A pong carries no data of the app's, whatever its payload, asked for or not (a server
// may send one as a heartbeat), nor does a ping: neither is taken for the login reply
// nor handed on as a message, alone or between the fragments of a message, also when
// the fragments before it were empty. The login waits for the real reply.
TEST_F(WebSocketConnectionTest, ControlFramesCarryNoMessageAndNoLoginReply) {
  const auto frame = [](int opcode, const std::string& payload, bool fin = true) {
    zek_test::WsFrameToSend to_send;
    to_send.opcode = opcode;
    to_send.payload = payload;
    to_send.fin = fin;
    return zek_test::EncodeWsFrame(to_send);
  };
  const std::string pong = R"({"pong":1})";
  struct Case {
    const char* name;
    bool logged_in;  // when the bytes come
    std::string bytes;
    // Before login: the bytes leave a message open, which the reply's frame ends.
    bool message_open;
    std::vector<std::string> messages;  // what reaches the manager
  };
  const Case cases[] = {
      {"a pong with the login reply, at login",
       false,
       frame(zek_test::kWsOpPong, zek_test::kWsLoginOk),
       false,
       {}},
      {"a pong with a refusal, at login",
       false,
       frame(zek_test::kWsOpPong, zek_test::kWsLoginDenied),
       false,
       {}},
      {"a ping with a refusal, at login",
       false,
       frame(zek_test::kWsOpPing, zek_test::kWsLoginDenied),
       false,
       {}},
      {"a pong with a refusal between empty fragments, at login",
       false,
       frame(zek_test::kWsOpText, "", false) +
           frame(zek_test::kWsOpPong, zek_test::kWsLoginDenied) +
           frame(zek_test::kWsOpContinuation, "", false),
       true,
       {}},
      {"a pong with JSON in a session", true, frame(zek_test::kWsOpPong, pong), false, {}},
      {"a pong with JSON between empty fragments",
       true,
       frame(zek_test::kWsOpText, "", false) + frame(zek_test::kWsOpPong, pong) +
           frame(zek_test::kWsOpContinuation, "", false) +
           frame(zek_test::kWsOpContinuation, R"({"m":1})"),
       false,
       {R"({"m":1})"}},
      {"a pong with JSON between fragments",
       true,
       frame(zek_test::kWsOpText, R"({"m":)", false) + frame(zek_test::kWsOpPong, pong) +
           frame(zek_test::kWsOpContinuation, "2}"),
       false,
       {R"({"m":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServerOptions options;
    options.send_login_reply = false;
    options.echo = false;
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
    if (c.logged_in) {
      ASSERT_TRUE(server->SendText(zek_test::kWsLoginOk));
      ASSERT_TRUE(WaitForStatuses(1));
    }
    ASSERT_TRUE(server->SendRaw(c.bytes));
    // The connection has had every byte before this ping once the pong answering it has
    // come and the worker has finished the read.
    ASSERT_TRUE(server->SendPing("behind"));
    ASSERT_TRUE(WaitUntil([&] {
      for (const zek_test::WsFrame& f : server->frames()) {
        if (f.opcode == zek_test::kWsOpPong && f.payload == "behind")
          return true;
      }
      return false;
    }));
    Settle();
    if (!c.logged_in) {
      EXPECT_TRUE(reporter_->statuses().empty());
      EXPECT_FALSE(IsConnected());
      ASSERT_TRUE(
          server->SendRaw(frame(c.message_open ? zek_test::kWsOpContinuation : zek_test::kWsOpText,
                                zek_test::kWsLoginOk)));
      ASSERT_TRUE(WaitForStatuses(1));
    }
    Settle();
    const std::vector<Status> s = reporter_->statuses();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].status, Connection::kConnLoggedIn);
    EXPECT_TRUE(IsConnected());
    EXPECT_EQ(reporter_->messages(), c.messages);
    RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->buffered(), 0u); });
    Restart();
  }
}

// A strict server pings with data and ends the session at a pong that does not carry
// it: every pong carries its ping's payload, masked, and the session holds.
TEST_F(WebSocketConnectionTest, PongsCarryThePingsDataAndTheSessionHolds) {
  const std::string payloads[] = {"", "x", std::string("\0\x01\xFE\xFF", 4), std::string(125, 'k')};
  constexpr size_t kPings = 20;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    WsTestServerOptions options;
    options.tls = tls;
    options.strict_pongs = true;
    WsTestServer* server = LogIn(options);
    for (size_t i = 0; i < kPings; ++i) {
      ASSERT_TRUE(server->SendPing(payloads[i % 4])) << i;
      ASSERT_TRUE(WaitUntil([&] { return server->pongs_received() == i + 1; })) << i;
    }
    EXPECT_EQ(server->pong_mismatches(), 0u);
    std::vector<zek_test::WsFrame> pongs;
    for (const zek_test::WsFrame& frame : server->frames()) {
      if (frame.opcode == zek_test::kWsOpPong)
        pongs.push_back(frame);
    }
    ASSERT_EQ(pongs.size(), kPings);
    for (size_t i = 0; i < kPings; ++i) {
      const std::string& payload = payloads[i % 4];
      // An empty one is 0x8A 0x80 and the key.
      EXPECT_TRUE(pongs[i].fin && !pongs[i].rsv1 && pongs[i].masked) << i;
      EXPECT_EQ(pongs[i].length_code, static_cast<int>(payload.size())) << i;
      EXPECT_TRUE(pongs[i].payload == payload) << i;
    }
    Settle();
    EXPECT_EQ(reporter_->statuses().size(), 1u);
    EXPECT_TRUE(IsConnected());
    EXPECT_EQ(server->connections(), 1u);
    EXPECT_EQ(server->peer_closes(), 0u);
    Restart();
  }
}

// The closing handshake the server begins: before the stream ends the server reads one
// close frame carrying its own status (1000 when it named none, 1002 when it is one no
// endpoint may write or cut to a byte), and the connection reports the close as it
// always has.
TEST_F(WebSocketConnectionTest, AnswersTheServersCloseWithItsStatus) {
  struct Case {
    const char* name;
    std::string payload;
    uint16_t answer;
    unsigned int code;
    std::string text;
  };
  const std::string kicked = R"({"code":4001,"msg":"kicked"})";
  const std::string kNotAllowed = "protocol error: close status not allowed";
  const Case cases[] = {
      {"8002", zek_test::WsClosePayload(1000, zek_test::kWsCloseJson), 1000, 8002,
       zek_test::kWsCloseJson},
      {"another code and status", zek_test::WsClosePayload(4000, kicked), 4000, 4001, kicked},
      {"no JSON", zek_test::WsClosePayload(1001, "bye"), 1001, 3,
       zek_test::WsClosePayload(1001, "bye")},
      {"no status", "", 1000, 3, ""},
      // A status no endpoint may send breaks the protocol: the server's code goes unread.
      {"a status no endpoint may write", zek_test::WsClosePayload(1005, kicked), 1002, 3,
       kNotAllowed},
      {"a status below 1000", zek_test::WsClosePayload(999, kicked), 1002, 3, kNotAllowed},
      {"a reserved status", zek_test::WsClosePayload(1004, kicked), 1002, 3, kNotAllowed},
      {"a status past 4999", zek_test::WsClosePayload(5000, kicked), 1002, 3, kNotAllowed},
      {"half a status", std::string("\x03", 1), 1002, 3, "protocol error: close status cut short"},
      {"a reason not UTF-8", zek_test::WsClosePayload(4000, "\xC0\xAF"), 1007, 3,
       "protocol error: close reason not UTF-8"},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "/wss " : "/ws ") + c.name);
      WsTestServerOptions options;
      options.tls = tls;
      WsTestServer* server = LogIn(options);
      ASSERT_TRUE(server->SendClose(c.payload));
      ASSERT_TRUE(WaitForStatuses(2));
      ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
      const std::vector<zek_test::WsFrame> frames = server->frames();
      ASSERT_EQ(frames.size(), 2u);  // the login, then the answer
      EXPECT_EQ(frames[1].opcode, zek_test::kWsOpClose);
      EXPECT_TRUE(frames[1].masked);
      EXPECT_TRUE(frames[1].payload == zek_test::WsClosePayload(c.answer, ""));
      Settle();
      const std::vector<Status> s = reporter_->statuses();
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[1].status, Connection::kConnLost);
      EXPECT_EQ(s[1].code, c.code);
      EXPECT_TRUE(s[1].text == c.text) << s[1].text;
      EXPECT_FALSE(IsConnected());
      Restart();
    }
  }
}

TEST_F(WebSocketConnectionTest, ReportsHowTheClientClosed) {
  struct Case {
    const char* name;
    bool log_in;
    std::function<void(WsTestServer*)> end;
    Connection::ConnStatus status;
    unsigned int code;
    std::string text;
  };
  const std::string close_json = R"({"code":8002,"msg":"x"})";
  const Case cases[] = {
      {"close 8002 after login", true,
       [&](WsTestServer* s) { s->SendClose(zek_test::WsClosePayload(1000, close_json)); },
       Connection::kConnLost, 8002, close_json},
      {"close without JSON after login", true,
       [&](WsTestServer* s) { s->SendClose(zek_test::WsClosePayload(1000, "bye")); },
       Connection::kConnLost, 3, zek_test::WsClosePayload(1000, "bye")},
      {"close 8002 before login", false,
       [&](WsTestServer* s) { s->SendClose(zek_test::WsClosePayload(1000, close_json)); },
       Connection::kConnRefused, 8002, close_json},
      {"end of stream after login", true,
       [&](WsTestServer* s) { s->CloseConnection(WsTestServer::CloseHow::kFin); },
       Connection::kConnLost, 3, "socket error:code = 0"},
      {"reset after login", true,
       [&](WsTestServer* s) { s->CloseConnection(WsTestServer::CloseHow::kReset); },
       Connection::kConnLost, 3, "socket error:code = " + std::to_string(ECONNRESET)},
      {"reset before login", false,
       [&](WsTestServer* s) { s->CloseConnection(WsTestServer::CloseHow::kReset); },
       Connection::kConnRefused, 3, "socket error:code = " + std::to_string(ECONNRESET)},
      {"64-bit frame length after login", true,
       [&](WsTestServer* s) {
         zek_test::WsFrameToSend spec;
         spec.payload = "{}";
         spec.length_form = zek_test::WsLengthForm::k64;
         s->SendFrame(spec);
       },
       Connection::kConnLost, 3, "context too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServerOptions options;
    options.send_login_reply = c.log_in;
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    const size_t reports = c.log_in ? 1 : 0;
    if (c.log_in) {
      ASSERT_TRUE(WaitForStatuses(1));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
    }
    c.end(server);
    ASSERT_TRUE(WaitForStatuses(reports + 1));
    Settle();
    const std::vector<Status> s = reporter_->statuses();
    ASSERT_EQ(s.size(), reports + 1);
    EXPECT_EQ(s.back().status, c.status);
    EXPECT_EQ(s.back().code, c.code);
    EXPECT_TRUE(s.back().text == c.text) << s.back().text;
    EXPECT_FALSE(IsConnected());
    Restart();
  }
}

TEST_F(WebSocketConnectionTest, RejectedHandshakeIsRefused) {
  for (WsHandshakeReply reply :
       {WsHandshakeReply::kStatus200, WsHandshakeReply::kHttp10, WsHandshakeReply::kWrongAccept}) {
    SCOPED_TRACE(static_cast<int>(reply));
    WsTestServerOptions options;
    options.handshake.reply = reply;
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitForStatuses(1));
    const Status s = reporter_->statuses()[0];
    EXPECT_EQ(s.status, Connection::kConnRefused);
    EXPECT_EQ(s.code, 3u);
    EXPECT_EQ(s.text, "handshake error");
    EXPECT_EQ(server->login_count(), 0u);
    Restart();
  }
}

// The client holds 64 KiB and 8 bytes of the upgrade response, up to its blank line; a
// well-formed response one byte longer fails the attempt as a socket error.
TEST_F(WebSocketConnectionTest, UpgradeResponseFitsIn64KiBAnd8Bytes) {
  constexpr size_t kLimit = 65536 + 8;
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\nX-Pad: ";
  // "{accept}" becomes the 28 characters of the accept value.
  const size_t fixed = head.size() - 8 + 28 + 4;
  for (size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    WsTestServerOptions options;
    options.handshake.reply = WsHandshakeReply::kCustom;
    options.handshake.custom_response = head + std::string(size - fixed, 'p') + "\r\n\r\n";
    WsTestServer* server = StartServer(options);
    ASSERT_TRUE(Connect(PlainParams(*server)));
    ASSERT_TRUE(WaitForStatuses(1));
    const Status s = reporter_->statuses()[0];
    if (size <= kLimit) {
      EXPECT_EQ(s.status, Connection::kConnLoggedIn);
    } else {
      EXPECT_EQ(s.status, Connection::kConnRefused);
      EXPECT_EQ(s.code, 3u);
      EXPECT_EQ(s.text, "socket error:code = " + std::to_string(EMSGSIZE));
      EXPECT_EQ(server->login_count(), 0u);
    }
    Restart();
  }
}

// Behind a proxy that passes the server's reply on with its header names in lower case,
// the handshake holds and the login goes through.
TEST_F(WebSocketConnectionTest, HandshakeNamesInLowerCaseOpen) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    WsTestServerOptions options;
    options.tls = tls;
    options.handshake.reply = WsHandshakeReply::kLowerCaseNames;
    LogIn(options);
    ASSERT_TRUE(IsConnected());
    Restart();
  }
}

TEST_F(WebSocketConnectionTest, SendDataFromManyThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    WsTestServerOptions options;
    options.tls = tls;
    options.echo = false;
    WsTestServer* server = StartServer(options);
    const std::string params =
        tls ? Params("127.0.0.1", kUnusedPort, server->port(), "enable") : PlainParams(*server);
    ASSERT_TRUE(Connect(params));
    ASSERT_TRUE(WaitForStatuses(1));
    ASSERT_EQ(reporter_->statuses()[0].status, Connection::kConnLoggedIn);

    Connection* connection = conn_;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([connection, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string text =
              R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
          EXPECT_EQ(connection->SendData(text.c_str(), static_cast<int>(text.size()),
                                         ZEkMsgType::kMsgText),
                    0);
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    ASSERT_TRUE(WaitUntil([&] { return server->text_count() == kThreads * kPerThread; }));
    std::map<int, int> next;
    for (const std::string& text : server->texts()) {
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(text.c_str(), R"({"t":%d,"i":%d})", &t, &i), 2) << text;
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(next[t], kPerThread);
    Restart();
  }
}

// A text sent on the worker thread (from an observer call) goes straight to the client
// only when nothing handed over before it still waits: behind texts an app thread handed
// over that the worker has not taken, and behind texts it has taken and not written all
// of (a burst longer than one turn), it waits its turn.
TEST_F(WebSocketConnectionTest, ATextSentOnTheWorkerGoesBehindEveryTextHandedBeforeIt) {
  WsTestServerOptions options;
  options.echo = false;
  WsTestServer* server = LogIn(options);
  std::vector<std::string> sent;
  const auto hand_burst = [&] {
    for (int i = 0; i < 40; ++i) {
      sent.push_back(R"({"burst":)" + std::to_string(sent.size()) + R"(,"x":")" +
                     std::string(200, 'x') + "\"}");
      EXPECT_EQ(conn_->SendData(sent.back().c_str(), static_cast<int>(sent.back().size()),
                                ZEkMsgType::kMsgText),
                0);
    }
  };
  const auto send_own = [&] {
    sent.push_back(R"({"own":)" + std::to_string(sent.size()) + "}");
    EXPECT_EQ(conn_->SendData(sent.back().c_str(), static_cast<int>(sent.back().size()),
                              ZEkMsgType::kMsgText),
              0);
  };
  // Not taken yet: an app thread hands a burst over while the worker is busy.
  RunOn(worker_.get(), [&] {
    std::thread app(hand_burst);
    app.join();
    send_own();
  });
  // Taken, part written: the burst's post comes before this one, and its first turn
  // takes in all of it and writes about kTextBytesPerTurn of its 9 KB before the worker
  // gets here.
  ASSERT_TRUE(zek_test::Drain(worker_.get()));
  hand_burst();
  PostAndWait(send_own);
  // Nothing waits any more: straight to the client, still behind everything.
  ASSERT_TRUE(zek_test::Drain(worker_.get()));
  RunOn(worker_.get(), send_own);
  ASSERT_TRUE(WaitUntil([&] { return server->text_count() == sent.size(); }));
  EXPECT_EQ(server->texts(), sent);
  End();
}

// A burst of texts handed over faster than the worker writes them keeps every emptied
// block for the texts still coming, and a while after it is written the connection
// keeps no more than kSpareTextBlocks of them: two halves of 2 MiB, the second handed
// over while the worker writes the first, leave at most 1 MiB behind.
TEST_F(WebSocketConnectionTest, ABurstLeavesAtMostTheSpareBlocksBehind) {
  WsTestServerOptions options;
  options.echo = false;
  WsTestServer* server = LogIn(options);
  const std::string text = R"({"x":")" + std::string(16 * 1024 - 10, 'x') + "\"}";
  constexpr size_t kTextsPerHalf = 128;
  const auto hand_half = [&] {
    std::thread app([&] {
      for (size_t i = 0; i < kTextsPerHalf; ++i)
        conn_->SendData(text.c_str(), static_cast<int>(text.size()), ZEkMsgType::kMsgText);
    });
    app.join();
  };
  // The first half waits while the worker is busy; the worker takes it all in at its
  // first turn and writes a text a turn, so the second half, handed over from a message
  // behind that turn, waits while the first is written.
  RunOn(worker_.get(), hand_half);
  PostAndWait(hand_half);
  ASSERT_TRUE(WaitUntil([&] { return server->text_count() == 2 * kTextsPerHalf; }));
  EXPECT_TRUE(WaitUntil([&] {
    return conn_->spare_text_blocks() == WebSocketConnection::kSpareTextBlocks;
  })) << conn_->spare_text_blocks()
      << " spare blocks";
  End();
}

TEST_F(WebSocketConnectionTest, SendDataOnlyWhileLoggedIn) {
  WsTestServerOptions options;
  options.send_login_reply = false;
  options.echo = false;
  WsTestServer* server = StartServer(options);
  ASSERT_TRUE(Connect(PlainParams(*server)));
  ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
  // Before login: nothing goes out.
  EXPECT_EQ(conn_->SendData("early", 5, ZEkMsgType::kMsgText), 0);
  Settle();
  ASSERT_TRUE(server->SendText(R"({"code":0})"));
  ASSERT_TRUE(WaitForStatuses(1));
  // The text ends at its first zero byte, whatever the length says.
  EXPECT_EQ(conn_->SendData("ab\0cd", 5, ZEkMsgType::kMsgText), 0);
  EXPECT_EQ(conn_->SendData("whole", 3, ZEkMsgType::kMsgNoPayload), 0);
  ASSERT_TRUE(WaitUntil([&] { return server->text_count() == 2; }));
  EXPECT_EQ(server->texts()[0], "ab");
  EXPECT_EQ(server->texts()[1], "who");

  // Handed over by an app thread while logged in, but lost before the worker thread
  // wrote it: the worker looks again and drops it.
  RunOn(worker_.get(), [&] {
    std::thread app([&] { EXPECT_EQ(conn_->SendData("stale", 5, ZEkMsgType::kMsgText), 0); });
    app.join();
    conn_->OnWsClose(conn_->client(), 8002, "{}");
  });
  Settle();
  RunOn(worker_.get(), [&] { EXPECT_TRUE(conn_->client()->SendText("marker", false)); });
  ASSERT_TRUE(WaitUntil([&] { return server->text_count() == 3; }));
  EXPECT_EQ(server->texts()[2], "marker");
  End();
}

TEST_F(WebSocketConnectionTest, SendDataAfterDisconnectSendsNothing) {
  WsTestServerOptions options;
  options.echo = false;
  WsTestServer* server = LogIn(options);
  // One handed over by an app thread just before the disconnect, one after it.
  RunOn(worker_.get(), [&] {
    std::thread app([&] { EXPECT_EQ(conn_->SendData("queued", 6, ZEkMsgType::kMsgText), 0); });
    app.join();
    conn_->DisConnectServer();
  });
  EXPECT_EQ(conn_->SendData("after", 5, ZEkMsgType::kMsgText), 0);
  Settle();
  ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
  EXPECT_EQ(server->text_count(), 0u);
  EXPECT_FALSE(IsConnected());
  RunOn(worker_.get(), [&] { EXPECT_EQ(conn_->client(), nullptr); });
}

// The app's end of a session that works: the texts accepted before it, then a close
// frame 1000, then the end of the stream, without waiting for the server's answer. The
// connection's own stop (for a reconnect, at a time-out) sends none, as before.
TEST_F(WebSocketConnectionTest, AppsEndSendsACloseFrameAfterTheTexts) {
  struct Case {
    const char* name;
    bool log_in;
    bool by_app;
  };
  const Case cases[] = {
      {"the app's end, logged in", true, true},
      {"the app's end while logging in", false, true},
      {"a stop for a reconnect", true, false},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "/wss " : "/ws ") + c.name);
      WsTestServerOptions options;
      options.tls = tls;
      // Nothing comes back: the test looks only at what reaches the server.
      options.echo = false;
      options.send_login_reply = c.log_in;
      WsTestServer* server = StartServer(options);
      ASSERT_TRUE(Connect(ParamsFor(*server)));
      std::vector<std::string> sent;
      if (c.log_in) {
        ASSERT_TRUE(WaitForStatuses(1));
        for (int i = 0; i < 5; ++i) {
          sent.push_back(R"({"n":)" + std::to_string(i) + "}");
          conn_->SendData(sent.back().c_str(), static_cast<int>(sent.back().size()),
                          ZEkMsgType::kMsgText);
        }
        // Handed over before the end, as the app's texts come before its disconnect.
        ASSERT_TRUE(zek_test::Drain(worker_.get()));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return server->login_count() == 1; }));
      }
      RunOn(worker_.get(), [&] {
        if (c.by_app)
          conn_->DisConnectServerByApp();
        else
          conn_->DisConnectServer();
        EXPECT_EQ(conn_->client(), nullptr);
      });
      ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
      EXPECT_TRUE(server->texts() == sent);
      const std::vector<zek_test::WsFrame> frames = server->frames();
      ASSERT_EQ(frames.size(), 1 + sent.size() + (c.by_app ? 1 : 0));
      if (c.by_app) {
        EXPECT_EQ(frames.back().opcode, zek_test::kWsOpClose);
        EXPECT_TRUE(frames.back().masked);
        EXPECT_TRUE(frames.back().payload == zek_test::WsClosePayload(1000, ""));
      }
      // The end is no report of the connection's.
      Settle();
      EXPECT_EQ(reporter_->statuses().size(), c.log_in ? 1u : 0u);
      Restart();
    }
  }
}

// Texts handed over wait in blocks of 64 KiB, a longer one in a block of its own. A burst
// of several blocks, handed over by an app thread while the worker is busy, just before
// the app's end so that the end itself writes them, reaches the server whole and in
// order, then the close frame.
TEST_F(WebSocketConnectionTest, AppsEndWritesEveryTextHandedBeforeItAcrossBlocks) {
  const size_t sizes[] = {100, 5000, 30000, WebsocketClient::kMaxSendPayload, 1, 64000};
  UseLingeringEnds();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    WsTestServerOptions options;
    options.tls = tls;
    options.echo = false;
    WsTestServer* server = LogIn(options);
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round) {
      for (size_t size : sizes) {
        std::string text = R"({"n":)" + std::to_string(sent.size()) + R"(,"x":")";
        text += std::string(size > text.size() + 2 ? size - text.size() - 2 : 0, 'x') + "\"}";
        sent.push_back(text);
      }
    }
    RunOn(worker_.get(), [&] {
      std::thread app([&] {
        for (const std::string& text : sent)
          EXPECT_EQ(
              conn_->SendData(text.c_str(), static_cast<int>(text.size()), ZEkMsgType::kMsgText),
              0);
      });
      app.join();
      conn_->DisConnectServerByApp();
    });
    ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
    const std::vector<std::string> texts = server->texts();
    ASSERT_EQ(texts.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_TRUE(texts[i] == sent[i]) << "text " << i << " of " << sent[i].size() << " bytes";
    ASSERT_FALSE(server->frames().empty());
    EXPECT_EQ(server->frames().back().opcode, zek_test::kWsOpClose);
    Restart();
  }
}

// A link that failed ends as before: after the server fell silent, the app's end sends
// no close frame.
TEST_F(WebSocketConnectionTest, AppsEndAfterSilenceSendsNoCloseFrame) {
  UseFakeClock();
  WsTestServerOptions options;
  options.echo = false;
  WsTestServer* server = LogIn(options);
  for (int i = 0; i < 5 && reporter_->statuses().size() < 2; ++i)
    Advance(10000);
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_EQ(reporter_->statuses()[1].code, 5u);
  RunOn(worker_.get(), [&] { conn_->DisConnectServerByApp(); });
  ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }));
  EXPECT_EQ(server->frame_count(), 1u);
}

// A numbered JSON text of about `size` bytes.
std::string NumberedText(int i, size_t size) {
  std::string text = R"({"i":)" + std::to_string(i) + R"(,"p":")";
  text.append(size - text.size() - 2, 'p');
  return text + "\"}";
}

// Sends texts through SendData, one at a time, until `waiting` frames wait in the client
// (the server must not be reading); returns them.
std::vector<std::string> SendUntilWaiting(WebSocketConnection* connection,
                                          rtc::Thread* worker,
                                          size_t waiting,
                                          size_t size) {
  std::vector<std::string> sent;
  size_t now = 0;
  while (now < waiting && sent.size() < 2000) {
    sent.push_back(NumberedText(static_cast<int>(sent.size()), size));
    EXPECT_EQ(connection->SendData(sent.back().data(), static_cast<int>(sent.back().size()),
                                   ZEkMsgType::kMsgText),
              0);
    // Posted texts run in order behind what came before; RunOn would go ahead of them.
    EXPECT_TRUE(zek_test::Drain(worker));
    RunOn(worker,
          [&] { now = static_cast<ProbeConnection*>(connection)->client()->waiting_frames(); });
  }
  return sent;
}

// At the app's disconnect what waits in the client goes out at once, as far as the
// socket takes it, and the close frame after it, before the socket closes. Here the
// socket has just drained (the server read everything the kernel held while the worker
// was busy) and its send buffer is set larger than what waits, so it takes the output
// buffer, every waiting text and the close frame. Left to the kernel, the send buffer
// would grow with the connection's history, to little more than what waits: a close
// call that a busy machine could tip.
TEST_F(WebSocketConnectionTest, DisconnectWritesWhatWaits) {
  WsTestServerOptions options;
  // Nothing comes back: the test looks only at what reaches the server.
  options.echo = false;
  // A server's buffers of tens of KB, as a phone sees them, not loopback's megabytes.
  options.receive_buffer = 32 * 1024;
  options.max_segment = 1400;
  WsTestServer* server = LogIn(options);
  // The kernel doubles it for its bookkeeping; half of that room is ample for what waits
  // and for what is in flight to a server whose window is its 32 KB.
  constexpr int kSendBuffer = 256 * 1024;
  int send_buffer = 0;
  RunOn(worker_.get(), [&] {
    ASSERT_EQ(conn_->client()->SetOption(rtc::Socket::OPT_SNDBUF, kSendBuffer), 0);
    ASSERT_EQ(conn_->client()->GetOption(rtc::Socket::OPT_SNDBUF, &send_buffer), 0);
  });
  server->SetSilent(true);
  const size_t before = server->bytes_received();
  constexpr size_t kSize = 30000;
  const std::vector<std::string> sent = SendUntilWaiting(conn_, worker_.get(), 3, kSize);
  RunOn(worker_.get(), [&] {
    const size_t unsent = conn_->client()->unsent_bytes();
    ASSERT_GT(conn_->client()->waiting_frames(), 0u);
    ASSERT_LE(unsent, static_cast<size_t>(send_buffer) / 2);
    // No write event reaches the client while this runs: only the disconnect can send
    // what is left.
    server->SetSilent(false);
    const size_t written = before + sent.size() * (kSize + 8) - unsent;
    ASSERT_TRUE(
        WaitUntil([&] { return server->bytes_received() == written; }, std::chrono::seconds(20)))
        << server->bytes_received() << " of " << written << " bytes; " << sent.size() << " texts, "
        << unsent << " unsent, " << before << " before";
    conn_->DisConnectServerByApp();
  });
  ASSERT_TRUE(WaitUntil([&] { return server->peer_closes() == 1; }, std::chrono::seconds(20)))
      << server->text_count() << " of " << sent.size();
  EXPECT_TRUE(server->texts() == sent);
  const std::vector<zek_test::WsFrame> frames = server->frames();
  ASSERT_EQ(frames.size(), 1 + sent.size() + 1);
  EXPECT_EQ(frames.back().opcode, zek_test::kWsOpClose);
  EXPECT_TRUE(frames.back().payload == zek_test::WsClosePayload(1000, ""));
}

// Past the bound on waiting bytes the connection ends as on any failure of the client
// itself (code 3), and the waiting memory goes at once, before the manager deletes the
// connection.
TEST_F(WebSocketConnectionTest, PastTheWaitingBoundTheConnectionEndsAsALocalFailure) {
  WsTestServer* server = LogIn();
  server->SetSilent(true);
  const std::string text = NumberedText(0, 60000);
  // 24 MB: the bound and what the kernel's buffers hold.
  for (int i = 0; i < 400; ++i)
    conn_->SendData(text.data(), static_cast<int>(text.size()), ZEkMsgType::kMsgText);
  ASSERT_TRUE(WaitForStatuses(2, std::chrono::seconds(20)));
  const Status lost = reporter_->statuses()[1];
  EXPECT_EQ(lost.status, Connection::kConnLost);
  EXPECT_EQ(lost.code, 3u);
  EXPECT_EQ(lost.text, "send queue full");
  Settle();
  EXPECT_FALSE(IsConnected());
  RunOn(worker_.get(), [&] {
    ASSERT_NE(conn_->client(), nullptr);
    EXPECT_EQ(conn_->client()->waiting_bytes(), 0u);
    EXPECT_EQ(conn_->client()->waiting_frames(), 0u);
  });
  EXPECT_EQ(reporter_->statuses().size(), 2u);
}

}  // namespace
}  // namespace im
}  // namespace tavix
