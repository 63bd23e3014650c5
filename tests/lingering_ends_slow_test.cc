// ctest-labels: slow
// The ends of WebSocket sessions against servers that take their time: each waits on the
// pace of a server that reads by its own timer, or on the limit of an ended session.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/timeutils.h"
#include "src/libzekcore.h"
#include "tests/support/capabilities.h"
#include "tests/support/numbered_text.h"
#include "tests/support/open_sockets.h"
#include "tests/support/recording_observer.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace {

using zek_test::RecordingObserver;
using zek_test::WaitUntil;
using zek_test::WsTestServer;
using zek_test::WsTestServerOptions;

const auto kIdle = std::chrono::milliseconds(rtc::PhysicalSocketServer::kLingerIdleMs);
const auto kLimit = std::chrono::milliseconds(rtc::PhysicalSocketServer::kLingerLimitMs);

enum class Transport { kWs, kWss };

std::string TransportName(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kWs ? "Ws" : "Wss";
}

// One core, its observer and a WebSocket server of the test's making, over ws or wss.
class SlowServerEndTest : public ::testing::TestWithParam<Transport> {
 protected:
  void TearDown() override { UnInitialize(); }

  bool tls() const { return GetParam() == Transport::kWss; }

  // Starts the server and a core; false when this environment cannot run a core.
  bool Start(WsTestServerOptions options) {
    options.tls = tls();
    server_.reset(new WsTestServer(options));
    EXPECT_TRUE(server_->Start());
    // Nothing of an ended session may come after its end's event.
    observer_.SetHook([this](const zek_test::CoreEvent* event, const std::string*) {
      if (event && event->code == tavix::im::kEventDisconnected)
        observer_.Close();
    });
    return zek_test::RunWithoutRawSockets([&] { Initialize(&observer_); });
  }
  std::string Params() const {
    Json::Value root = zek_test::ImParamObject(1, server_->port(), server_->port());
    root["connection_type"] = "websocket";
    if (tls())
      root["tls"] = "enable";
    return zek_test::JsonText(root);
  }
  testing::AssertionResult LogIn(RecordingObserver* observer) {
    const size_t events = observer->event_count();
    ConnectImServer(Params().c_str());
    if (!observer->WaitForEvents(events + 1))
      return testing::AssertionFailure() << "no event";
    if (observer->events()[events].code != tavix::im::kEventConnected)
      return testing::AssertionFailure() << "event " << observer->events()[events].code;
    return testing::AssertionSuccess();
  }
  // The app's end, once its event has come; returns the platform clock's time of the
  // call, which the bounds count on.
  int64_t DisconnectMs(RecordingObserver* observer) {
    const size_t events = observer->event_count();
    const int64_t at_ms = rtc::SystemTimeMillis();
    DisConnectImServer();
    EXPECT_TRUE(observer->WaitForEvents(events + 1, kIdle));
    return at_ms;
  }
  static std::vector<std::string> SendTexts(int count, size_t size) {
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(zek_test::NumberedText("app", static_cast<uint64_t>(i), size));
      SendUserMessage(sent.back().c_str(), static_cast<int>(sent.back().size()),
                      tavix::im::kMsgText);
    }
    return sent;
  }
  int ClientSockets() const { return zek_test::CountSocketsConnectedTo(server_->port()); }

  std::unique_ptr<WsTestServer> server_;
  RecordingObserver observer_;
};

// A server that reads 32 KiB every 100 ms takes 4 MB in some 13 s: far longer than the
// idle bound, though it never stops taking bytes. Every text arrives, in order, then the
// close frame, and over TLS close_notify.
TEST_P(SlowServerEndTest, ASteadyReaderGetsEveryTextThenTheCloseFrame) {
  WsTestServerOptions options;
  options.read_chunk = 32 * 1024;
  options.read_pause_ms = 100;
  // Its echoes would be progress of their own.
  options.echo = false;
  if (!Start(options))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  ASSERT_TRUE(LogIn(&observer_));
  const std::vector<std::string> sent = SendTexts(200, 20000);
  DisconnectMs(&observer_);

  EXPECT_TRUE(WaitUntil([&] { return server_->text_count() >= sent.size(); }, kLimit));
  EXPECT_TRUE(server_->texts() == sent) << "texts lost, out of order or changed";
  EXPECT_TRUE(WaitUntil([&] { return server_->peer_closes() == 1; }, kIdle));
  const std::vector<zek_test::WsFrame> frames = server_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().opcode == zek_test::kWsOpClose &&
              frames.back().payload == zek_test::WsClosePayload(1000, ""))
      << "the last frame is not the close frame";
  if (tls()) {
    EXPECT_EQ(1u, server_->close_notify_ends());
  }
  EXPECT_EQ(0, observer_.calls_after_close());
}

// A server that reads 4 KiB every 200 ms (a slow uplink) with 6 MB waiting: the end goes on while
// it reads, up to the limit, and no longer; then it stops with its log line, over TLS without
// close_notify.
TEST_P(SlowServerEndTest, AVerySlowReaderKeepsTheEndGoingToTheLimit) {
  WsTestServerOptions options;
  options.read_chunk = 4 * 1024;
  options.read_pause_ms = 200;
  options.echo = false;
  // Buffers of a slow uplink's size: a receive buffer larger than a few seconds of its
  // pace makes the kernel open the window in steps seconds apart, which no client can
  // tell from a server that stopped.
  options.receive_buffer = 4096;
  options.max_segment = 1400;
  if (!Start(options))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  ASSERT_TRUE(LogIn(&observer_));
  const std::vector<std::string> sent = SendTexts(300, 20000);
  testing::internal::CaptureStderr();
  const int64_t ended_ms = DisconnectMs(&observer_);

  EXPECT_TRUE(WaitUntil([&] { return ClientSockets() == 0; }, kLimit + 4 * kIdle));
  const int64_t took_ms = rtc::SystemTimeMillis() - ended_ms;
  EXPECT_GE(took_ms, kLimit.count() - 100) << "stopped before the limit";
  EXPECT_LT(took_ms, kLimit.count() + kIdle.count()) << "went on past the limit";
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("ended WebSocket stopped with "));

  // What was cut short reads as cut short.
  server_->ReadFreely();
  EXPECT_TRUE(WaitUntil([&] { return server_->peer_closes() == 1; }, kLimit));
  const std::vector<std::string> texts = server_->texts();
  EXPECT_GT(texts.size(), 0u);
  EXPECT_LT(texts.size(), sent.size());
  EXPECT_TRUE(std::equal(texts.begin(), texts.end(), sent.begin())) << "texts out of order";
  if (tls()) {
    EXPECT_EQ(0u, server_->close_notifies());
  }
  EXPECT_EQ(0, observer_.calls_after_close());
}

// A server that pings every 0.5 s and never answers the close frame keeps the connection
// busy: it ends at the limit counted from the app's end, the wait for the close answer and
// for the server's end of stream together.
TEST_P(SlowServerEndTest, AServerThatPingsButNeverAnswersTheCloseIsLeftAtTheLimit) {
  WsTestServerOptions options;
  options.ping_interval_ms = 500;
  options.answer_close = false;
  if (!Start(options))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  ASSERT_TRUE(LogIn(&observer_));
  SendTexts(5, 100);
  const int64_t ended_ms = DisconnectMs(&observer_);

  EXPECT_TRUE(WaitUntil([&] { return ClientSockets() == 0; }, kLimit + 4 * kIdle));
  const int64_t took_ms = rtc::SystemTimeMillis() - ended_ms;
  EXPECT_LT(took_ms, kLimit.count() + kIdle.count() / 2);
  // It went on while the pings came.
  EXPECT_GE(took_ms, kLimit.count() - 100);
  EXPECT_TRUE(WaitUntil([&] { return server_->text_count() == 5; }));
}

// Ended sessions against a server that stops reading after the login and pings: each
// lingers to the limit, but never more than the cap of them at once, whatever stage each
// has reached; and either the limit or UnInitialize's last bound leaves nothing behind.
enum class Then { kWait, kUnInitialize };

TEST_P(SlowServerEndTest, ManyEndsLingerWithinTheCapAndGo) {
  for (Then then : {Then::kWait, Then::kUnInitialize}) {
    SCOPED_TRACE(then == Then::kWait ? "the limit" : "UnInitialize");
    UnInitialize();
    const int descriptors_before = zek_test::CountOpenDescriptors();
    WsTestServerOptions options;
    options.ping_interval_ms = 500;
    options.read_after_login = false;
    RecordingObserver observer;
    server_.reset();
    options.tls = tls();
    server_.reset(new WsTestServer(options));
    ASSERT_TRUE(server_->Start());
    if (!zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }))
      GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";

    const size_t cap = rtc::PhysicalSocketServer::kMaxLingering;
    int most = 0;
    int64_t last_end_ms = 0;
    for (size_t i = 0; i < 150; ++i) {
      SCOPED_TRACE("end " + std::to_string(i));
      ASSERT_TRUE(LogIn(&observer));
      SendUserMessage("{\"never\":\"read\"}", 16, tavix::im::kMsgText);
      last_end_ms = DisconnectMs(&observer);
      if (i + 1 >= cap)
        most = std::max(most, ClientSockets());
    }
    EXPECT_LE(most, static_cast<int>(cap));
    // Every one of them still lingers: the pings keep each busy.
    EXPECT_EQ(static_cast<int>(cap), ClientSockets());

    if (then == Then::kWait) {
      EXPECT_TRUE(WaitUntil([&] { return ClientSockets() == 0; }, kLimit + 2 * kIdle));
      EXPECT_LT(rtc::SystemTimeMillis() - last_end_ms, kLimit.count() + kIdle.count() / 2);
    } else {
      const auto start = std::chrono::steady_clock::now();
      UnInitialize();
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(rtc::PhysicalSocketServer::kFinalLingerMs) +
                    std::chrono::milliseconds(700));
      EXPECT_EQ(0, ClientSockets());
    }
    UnInitialize();
    server_->Stop();
    EXPECT_TRUE(
        WaitUntil([&] { return zek_test::CountOpenDescriptors() == descriptors_before; }, kIdle));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports,
                         SlowServerEndTest,
                         ::testing::Values(Transport::kWs, Transport::kWss),
                         TransportName);

}  // namespace
