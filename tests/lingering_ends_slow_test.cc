// ctest-labels: slow
// The ends of sessions against servers and links that take their time: each waits on the
// pace of a server that reads by its own timer, on a slow or lossy link, or on the limit
// of an ended session.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/tcp_progress.h"
#include "rtc_base/timeutils.h"
#include "src/libzekcore.h"
#include "tests/support/capabilities.h"
#include "tests/support/file_limit.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/numbered_text.h"
#include "tests/support/open_sockets.h"
#include "tests/support/peer_process.h"
#include "tests/support/recording_observer.h"
#include "tests/support/shaped_link.h"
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

// At `server`, every text of `sent`, in order, then the close frame, and over TLS
// close_notify, then the end of stream, not a reset.
void ExpectEverythingDelivered(const WsTestServer& server,
                               const std::vector<std::string>& sent,
                               bool tls) {
  EXPECT_TRUE(WaitUntil([&] { return server.text_count() >= sent.size(); }, kLimit));
  EXPECT_TRUE(server.texts() == sent)
      << server.text_count() << " of " << sent.size() << " texts, or out of order";
  EXPECT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }, 2 * kIdle));
  const std::vector<zek_test::WsFrame> frames = server.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().opcode == zek_test::kWsOpClose &&
              frames.back().payload == zek_test::WsClosePayload(1000, ""))
      << "the last frame is not the close frame";
  if (tls) {
    EXPECT_EQ(1u, server.close_notify_ends());
  }
  EXPECT_EQ(0u, server.peer_resets());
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

  ExpectEverythingDelivered(*server_, sent, tls());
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

// Sends `count` numbered texts of `size` bytes through the C API.
std::vector<std::string> SendNumberedTexts(int count, size_t size) {
  std::vector<std::string> sent;
  for (int i = 0; i < count; ++i) {
    sent.push_back(zek_test::NumberedText("app", static_cast<uint64_t>(i), size));
    SendUserMessage(sent.back().c_str(), static_cast<int>(sent.back().size()), tavix::im::kMsgText);
  }
  return sent;
}

// Waits for the next event and says whether it is `code`.
testing::AssertionResult NextEventIs(RecordingObserver* observer,
                                     size_t before,
                                     tavix::im::ZEkEventCode code,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (!observer->WaitForEvents(before + 1, limit))
    return testing::AssertionFailure() << "no event";
  const zek_test::CoreEvent event = observer->events()[before];
  if (event.code != code)
    return testing::AssertionFailure()
           << "event " << event.code << " (" << event.error_code << ") " << event.text;
  return testing::AssertionSuccess();
}

// A WebSocket session over a shaped link: the core in the client's namespace, the server
// in the server's, a 128 kbit/s uplink whose router drops what its queue cannot hold, as
// a slow mobile uplink does. `GetParam()`: the transport, and the run (the same case is
// run several times, as separate tests that may run at once).
class ShapedLinkEndTest : public ::testing::TestWithParam<std::tuple<Transport, int>> {
 protected:
  void TearDown() override {
    UnInitialize();
    rtc::SetTcpInfoHiddenForTesting(false);
    if (server_)
      link_.RunInServer([&] { server_.reset(); });
  }

  bool tls() const { return std::get<0>(GetParam()) == Transport::kWss; }

  // The link, the server and a core logged in to it; a reason in `skip` when this
  // machine cannot make the link.
  void Start(int uplink_kbit, std::string* skip) {
    zek_test::ShapedLinkOptions link;
    link.uplink_kbit = uplink_kbit;
    std::string error;
    if (!link_.Start(link, &error)) {
      // Only root may make one; as root (CI's machine) a link that cannot be made fails.
      ASSERT_NE(0u, geteuid()) << error;
      *skip = "no shaped link without root: " + error;
      return;
    }
    WsTestServerOptions options;
    options.tls = tls();
    options.echo = false;
    options.address = zek_test::ShapedLink::kServerIp;
    options.cert_ip_addresses = {zek_test::ShapedLink::kServerIp};
    link_.RunInServer([&] {
      server_.reset(new WsTestServer(options));
      EXPECT_TRUE(server_->Start());
    });
    bool initialized = false;
    link_.RunInClient(
        [&] { initialized = zek_test::RunWithoutRawSockets([&] { Initialize(&observer_); }); });
    if (!initialized) {
      *skip = "this environment does not let a thread drop CAP_NET_RAW";
      return;
    }
    Json::Value root = zek_test::ImParamObject(1, server_->port(), server_->port());
    root["server_ip"] = zek_test::ShapedLink::kServerIp;
    root["connection_type"] = "websocket";
    if (tls())
      root["tls"] = "enable";
    ConnectImServer(zek_test::JsonText(root).c_str());
    ASSERT_TRUE(NextEventIs(&observer_, 0, tavix::im::kEventConnected, std::chrono::seconds(10)));
  }
  // 20 texts of 20 kB over a 128 kbit/s uplink, about 25 s of the link, all still queued
  // at the app's end, and all of them delivered, then the close; a reason in `skip`
  // where the link cannot be made.
  void DeliverTwentyTexts(std::string* skip) {
    ASSERT_NO_FATAL_FAILURE(Start(128, skip));
    if (!skip->empty())
      return;
    const std::vector<std::string> sent = SendNumberedTexts(20, 20000);
    Disconnect();
    ExpectEverythingDelivered(*server_, sent, tls());
  }
  // The app's end; the steady clock's time of the call.
  std::chrono::steady_clock::time_point Disconnect() {
    const size_t events = observer_.event_count();
    const auto at = std::chrono::steady_clock::now();
    DisConnectImServer();
    EXPECT_TRUE(NextEventIs(&observer_, events, tavix::im::kEventDisconnected));
    return at;
  }

  zek_test::ShapedLink link_;
  std::unique_ptr<WsTestServer> server_;  // made and deleted in the server's namespace
  RecordingObserver observer_;
};

// 20 texts of 20 kB, about 25 s of the link, all still queued at the app's end: the end
// goes on while the link delivers, through the bottleneck's drops and the recoveries from
// them, and every text arrives, then the close frame.
TEST_P(ShapedLinkEndTest, ASlowUplinkDeliversEveryTextThenTheClose) {
  std::string skip;
  ASSERT_NO_FATAL_FAILURE(DeliverTwentyTexts(&skip));
  if (!skip.empty())
    GTEST_SKIP() << skip;
}

// Run once per transport.
class ShapedLinkOnceTest : public ShapedLinkEndTest {};

// The same where the platform tells nothing of what the peer acknowledged: the socket
// taking bytes as the link moves them is progress enough.
TEST_P(ShapedLinkOnceTest, WithoutTheKernelsWordTheSocketTakingBytesIsProgress) {
  rtc::SetTcpInfoHiddenForTesting(true);
  std::string skip;
  ASSERT_NO_FATAL_FAILURE(DeliverTwentyTexts(&skip));
  if (!skip.empty())
    GTEST_SKIP() << skip;
}

// Ten times what the link carries in the limit: the end goes on to the limit, not
// before, then stops with its log line; the server sees the connection end within two
// seconds of the stop, not when the kernel has sent what it held.
TEST_P(ShapedLinkOnceTest, TheLimitStopsASlowUplinkEndAndTheServerSeesTheEnd) {
  std::string skip;
  ASSERT_NO_FATAL_FAILURE(Start(128, &skip));
  if (!skip.empty())
    GTEST_SKIP() << skip;
  const std::vector<std::string> sent = SendNumberedTexts(200, 20000);
  testing::internal::CaptureStderr();
  const auto ended = Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return server_->peer_closes() == 1; }, kLimit + 4 * kIdle));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, server_->peer_closes());
  const auto seen = server_->end_times()[0].peer_end - ended;
  EXPECT_GE(seen, kLimit) << "stopped before the limit";
  EXPECT_LT(seen, kLimit + std::chrono::seconds(2)) << "the server saw the end late";
  EXPECT_NE(std::string::npos, log.find("ended WebSocket stopped with ")) << log;
  const std::vector<std::string> texts = server_->texts();
  EXPECT_GT(texts.size(), 0u);
  EXPECT_LT(texts.size(), sent.size());
  EXPECT_TRUE(std::equal(texts.begin(), texts.end(), sent.begin())) << "texts out of order";
}

std::string TransportAndRun(const testing::TestParamInfo<std::tuple<Transport, int>>& info) {
  return std::string(std::get<0>(info.param) == Transport::kWs ? "Ws" : "Wss") + "_run" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Transports,
                         ShapedLinkEndTest,
                         ::testing::Combine(::testing::Values(Transport::kWs, Transport::kWss),
                                            ::testing::Range(0, 5)),
                         TransportAndRun);
INSTANTIATE_TEST_SUITE_P(Transports,
                         ShapedLinkOnceTest,
                         ::testing::Combine(::testing::Values(Transport::kWs, Transport::kWss),
                                            ::testing::Range(0, 1)),
                         TransportAndRun);

// A server that reads the close frame and then says nothing: the client ends the stream
// the idle bound after the close frame went out, counted from the server's acknowledgement
// of it, with a FIN: it had everything. Run many times, at once.
class SilentAfterCloseTest : public ::testing::TestWithParam<std::tuple<Transport, int>> {};

TEST_P(SilentAfterCloseTest, TheClientEndsTheStreamTheIdleBoundAfterItsCloseFrame) {
  WsTestServerOptions options;
  options.tls = std::get<0>(GetParam()) == Transport::kWss;
  options.echo = false;
  options.answer_close = false;
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  RecordingObserver observer;
  if (!zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  Json::Value root = zek_test::ImParamObject(1, server.port(), server.port());
  root["connection_type"] = "websocket";
  if (options.tls)
    root["tls"] = "enable";
  ConnectImServer(zek_test::JsonText(root).c_str());
  ASSERT_TRUE(NextEventIs(&observer, 0, tavix::im::kEventConnected));
  SendNumberedTexts(3, 100);
  DisConnectImServer();
  ASSERT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }, 3 * kIdle));
  const zek_test::WsEndTimes times = server.end_times()[0];
  const auto after = times.peer_end - times.close_frame;
  EXPECT_GE(after, kIdle - std::chrono::milliseconds(50));
  EXPECT_LE(after, kIdle + std::chrono::milliseconds(300));
  EXPECT_FALSE(times.peer_reset);
  EXPECT_EQ(3u, server.text_count());
  UnInitialize();
}

INSTANTIATE_TEST_SUITE_P(Runs,
                         SilentAfterCloseTest,
                         ::testing::Combine(::testing::Values(Transport::kWs, Transport::kWss),
                                            ::testing::Range(0, 10)),
                         TransportAndRun);

// An ended KCP session over a lossy, slow link (40 % of the datagrams lost each way,
// 250 ms each way, the server's own): every one of 200 texts queued at the app's end
// arrives. Each run draws other losses.
class LossyKcpEndTest : public ::testing::TestWithParam<int> {};

TEST_P(LossyKcpEndTest, EveryTextArrives) {
  zek_test::KcpTestServerConfig config;
  config.delay_in_ms = 250;
  config.delay_out_ms = 250;
  config.seed = 1000 + static_cast<uint64_t>(GetParam());
  config.echo = false;
  zek_test::KcpTestServer server(config);
  ASSERT_TRUE(server.Start());
  RecordingObserver observer;
  if (!zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  Json::Value root = zek_test::ImParamObject(server.port());
  root["connection_type"] = "kcp";
  ConnectImServer(zek_test::JsonText(root).c_str());
  ASSERT_TRUE(NextEventIs(&observer, 0, tavix::im::kEventConnected));
  server.SetDropRates(0.4, 0.4);
  const std::vector<std::string> sent = SendNumberedTexts(200, 100);
  DisConnectImServer();
  EXPECT_TRUE(WaitUntil([&] { return server.texts().size() >= sent.size(); }, kLimit));
  EXPECT_TRUE(server.texts() == sent) << server.texts().size() << " of " << sent.size();
  UnInitialize();
}

INSTANTIATE_TEST_SUITE_P(Runs, LossyKcpEndTest, ::testing::Range(0, 20));

// With a descriptor limit of 16 and a server that never answers the close, every ended
// session lingers until its limit, holding its descriptor: a new session takes the
// oldest one's, and every one of 40 logs in at once. The server runs in a process of its
// own, outside the limit.
class FewDescriptorsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FewDescriptorsTest, EverySessionLogsInWhileEndedOnesLinger) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers check some calls with a pipe of their own, which a process at its
  // descriptor limit cannot make: they would report the core's objects as bad.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const std::string transport = GetParam();
  zek_test::PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start({"--" + transport, "--silent-close"}, &error)) << error;
  RecordingObserver observer;
  if (!zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }))
    GTEST_SKIP() << "this environment does not let a thread drop CAP_NET_RAW";
  Json::Value root = zek_test::ImParamObject(peer.port(), peer.port(), peer.port());
  root["connection_type"] = transport == "kcp" ? "kcp" : "websocket";
  if (transport == "wss")
    root["tls"] = "enable";
  const std::string params = zek_test::JsonText(root);
  int logged_in = 0;
  // The capture holds a descriptor of its own, outside the limit.
  testing::internal::CaptureStderr();
  {
    zek_test::ScopedFileLimit limit(16);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE("session " + std::to_string(i));
      size_t events = observer.event_count();
      ConnectImServer(params.c_str());
      if (NextEventIs(&observer, events, tavix::im::kEventConnected))
        ++logged_in;
      SendUserMessage("{\"n\":1}", 7, tavix::im::kMsgText);
      events = observer.event_count();
      DisConnectImServer();
      ASSERT_TRUE(NextEventIs(&observer, events, tavix::im::kEventDisconnected));
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(40, logged_in);
  // The new sessions did need the ended ones' descriptors.
  EXPECT_NE(std::string::npos, log.find("stopped the oldest ended connection"));
  UnInitialize();
}

INSTANTIATE_TEST_SUITE_P(Transports,
                         FewDescriptorsTest,
                         ::testing::Values("kcp", "ws", "wss"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
