// How long the app's end of a session takes to deliver what the core accepted: through
// the C API against the loopback test servers, per iteration a burst of numbered texts of
// 300 bytes, then DisConnectImServer. The time runs from the disconnect until the server
// has the whole burst; "delivered" is the share of the bursts it got. An end that loses
// texts is timed until it is over (the server has seen the end of the stream, or the
// core holds no ended KCP session and the link has brought what was on it), and shows
// "delivered" below 1. Per transport (kcp, ws, wss), one-way link delay (the KCP test
// server's own delay; for ws and wss a relay in front of the WebSocket test server, none
// at 0 ms) and burst size; for kcp also with 10% of the datagrams dropped each way. The
// app has its kEventDisconnected at once meanwhile.
// The "read_kib_s" rows end 200 texts of 20 kB (4 MB) over ws and wss to a server that
// reads at its own steady pace: 32 KiB every 100 ms (320 KiB/s, some 13 s for the burst)
// and 4 KiB every 200 ms behind buffers of a slow uplink's size (20 KiB/s, which takes
// longer than an end's 30 s limit: "delivered" is the share that limit carries).
// The "uplink_kbit" rows end texts of 20 kB over ws and wss through a shaped link whose
// router drops what its 300 ms queue cannot hold (tests/support/shaped_link.h, root only):
// 20 texts at 128 kbit/s and 60 at 512 kbit/s, some 25 s and 19 s of the link, and 200 at
// each, more than the end's 30 s limit carries ("delivered" is the share it carries).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/libzekcore.h"
#include "src/zek_manager.h"
#include "tests/support/capabilities.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/numbered_text.h"
#include "tests/support/recording_observer.h"
#include "tests/support/run_on.h"
#include "tests/support/shaped_link.h"
#include "tests/support/tcp_delay_relay.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ended sessions the core still delivers: the one place that asks the core's insides.
size_t Lingering() {
  size_t count = 0;
  zek_test::RunOn(tavix::im::g_zek_manager->main_thread(),
                  [&] { count = tavix::im::g_zek_manager->lingering_ends()->size(); });
  return count;
}

// A wait longer than this for one end is a stuck end.
constexpr auto kEndCap = std::chrono::seconds(40);
constexpr size_t kTextSize = 300;

// A server that reads `chunk` bytes every `pause_ms`; none when `chunk` is 0.
struct Pace {
  size_t chunk = 0;
  int pause_ms = 0;
  int receive_buffer = 0;
  int max_segment = 0;
};

enum class Transport { kKcp, kWs, kWss };

const char* Name(Transport transport) {
  switch (transport) {
    case Transport::kKcp:
      return "kcp";
    case Transport::kWs:
      return "ws";
    case Transport::kWss:
      return "wss";
  }
  return "?";
}

// The server of one transport behind a link with `delay_ms` one way.
class Peer {
 public:
  Peer(Transport transport, int delay_ms, double drop, const Pace& pace = Pace())
      : transport_(transport), delay_ms_(delay_ms) {
    if (transport == Transport::kKcp) {
      zek_test::KcpTestServerConfig config;
      config.delay_in_ms = config.delay_out_ms = delay_ms;
      config.drop_in = config.drop_out = drop;
      config.echo = false;
      kcp_.reset(new zek_test::KcpTestServer(config));
      return;
    }
    zek_test::WsTestServerOptions options;
    options.echo = false;
    options.read_chunk = pace.chunk;
    options.read_pause_ms = pace.pause_ms;
    options.receive_buffer = pace.receive_buffer;
    options.max_segment = pace.max_segment;
    if (transport == Transport::kWss) {
      options.tls = true;
      options.cert_self_signed = true;
      options.cert_common_name = "zekcore bench";
      options.cert_ip_addresses = {"127.0.0.1"};
    }
    ws_.reset(new zek_test::WsTestServer(options));
  }

  bool Start() {
    if (kcp_)
      return kcp_->Start();
    if (!ws_->Start())
      return false;
    if (delay_ms_ > 0)
      relay_.reset(new zek_test::TcpDelayRelay(ws_->port(), delay_ms_));
    return true;
  }

  std::string Params() const {
    if (kcp_)
      return zek_test::JsonText(zek_test::ImParamObject(kcp_->port()));
    const uint16_t port = relay_ ? relay_->port() : ws_->port();
    Json::Value params = zek_test::ImParamObject(1, port, port);
    params["connection_type"] = "websocket";
    if (transport_ == Transport::kWss)
      params["tls"] = "enable";
    return zek_test::JsonText(params);
  }

  size_t texts() const { return kcp_ ? kcp_->text_count() : ws_->text_count(); }

  // Nothing more of the ended session will reach the server, but what is on the link.
  bool EndOver() const { return kcp_ ? Lingering() == 0 : ws_->open_connections() == 0; }

  // What was still on the link when the end was over: a KCP end stops at the client, and
  // its last datagrams are still on their way; a WebSocket end is over at the server.
  std::chrono::milliseconds LinkTail() const {
    return std::chrono::milliseconds(kcp_ ? delay_ms_ + 50 : 0);
  }

 private:
  const Transport transport_;
  const int delay_ms_;
  std::unique_ptr<zek_test::KcpTestServer> kcp_;
  std::unique_ptr<zek_test::WsTestServer> ws_;
  std::unique_ptr<zek_test::TcpDelayRelay> relay_;
};

void SessionEnd(benchmark::State& state,
                Transport transport,
                int delay_ms,
                int drop_pct,
                size_t texts,
                size_t text_size = kTextSize,
                const Pace& pace = Pace()) {
  Peer peer(transport, delay_ms, drop_pct / 100.0, pace);
  zek_test::RecordingObserver observer;
  if (!peer.Start() || !zek_test::RunWithoutRawSockets([&] { Initialize(&observer); })) {
    state.SkipWithError("no server, or no core without raw sockets");
    return;
  }
  const std::string params = peer.Params();
  std::vector<std::string> burst;
  for (size_t i = 0; i < texts; ++i)
    burst.push_back(zek_test::NumberedText("app", i, text_size));
  size_t expected = 0;
  size_t got = 0;
  for (auto _ : state) {
    const size_t events = observer.event_count();
    ConnectImServer(params.c_str());
    if (!observer.WaitForEvents(events + 1, std::chrono::seconds(20)) ||
        observer.events()[events].code != tavix::im::kEventConnected) {
      state.SkipWithError("no login");
      break;
    }
    const size_t before = peer.texts();
    for (const std::string& text : burst)
      SendUserMessage(text.c_str(), static_cast<int>(text.size()), tavix::im::kMsgText);
    const Clock::time_point start = Clock::now();
    DisConnectImServer();
    if (!observer.WaitForEvents(events + 2)) {
      state.SkipWithError("no disconnect event");
      break;
    }
    const auto all = [&] { return peer.texts() >= before + texts; };
    zek_test::WaitUntil([&] { return all() || peer.EndOver(); }, kEndCap);
    if (!all())
      zek_test::WaitUntil(all, peer.LinkTail());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    expected += texts;
    got += std::min(texts, peer.texts() - before);
    // The next login must not cut this end short.
    zek_test::WaitUntil([&] { return peer.EndOver(); }, kEndCap);
  }
  UnInitialize();
  state.counters["delivered"] = expected ? static_cast<double>(got) / expected : 0;
}

// An end over a shaped link: the core in the client's namespace, the server in the
// server's; a new link, server and core for each row.
void ShapedSessionEnd(benchmark::State& state, Transport transport, int uplink_kbit, size_t texts) {
  zek_test::ShapedLink link;
  zek_test::ShapedLinkOptions link_options;
  link_options.uplink_kbit = uplink_kbit;
  std::string error;
  if (!link.Start(link_options, &error)) {
    state.SkipWithError(("no shaped link: " + error).c_str());
    return;
  }
  zek_test::WsTestServerOptions options;
  options.echo = false;
  options.tls = transport == Transport::kWss;
  options.address = zek_test::ShapedLink::kServerIp;
  options.cert_ip_addresses = {zek_test::ShapedLink::kServerIp};
  std::unique_ptr<zek_test::WsTestServer> server;
  link.RunInServer([&] {
    server.reset(new zek_test::WsTestServer(options));
    if (!server->Start())
      server.reset();
  });
  zek_test::RecordingObserver observer;
  bool initialized = false;
  link.RunInClient(
      [&] { initialized = zek_test::RunWithoutRawSockets([&] { Initialize(&observer); }); });
  if (!server || !initialized) {
    state.SkipWithError("no server, or no core without raw sockets");
    link.RunInServer([&] { server.reset(); });
    return;
  }
  Json::Value params = zek_test::ImParamObject(1, server->port(), server->port());
  params["server_ip"] = zek_test::ShapedLink::kServerIp;
  params["connection_type"] = "websocket";
  if (transport == Transport::kWss)
    params["tls"] = "enable";
  const std::string params_text = zek_test::JsonText(params);
  std::vector<std::string> burst;
  for (size_t i = 0; i < texts; ++i)
    burst.push_back(zek_test::NumberedText("app", i, 20000));
  size_t expected = 0;
  size_t got = 0;
  for (auto _ : state) {
    const size_t events = observer.event_count();
    const size_t ends = server->peer_closes();
    ConnectImServer(params_text.c_str());
    if (!observer.WaitForEvents(events + 1, std::chrono::seconds(20)) ||
        observer.events()[events].code != tavix::im::kEventConnected) {
      state.SkipWithError("no login");
      break;
    }
    const size_t before = server->text_count();
    for (const std::string& text : burst)
      SendUserMessage(text.c_str(), static_cast<int>(text.size()), tavix::im::kMsgText);
    const Clock::time_point start = Clock::now();
    DisConnectImServer();
    const auto all = [&] { return server->text_count() >= before + texts; };
    zek_test::WaitUntil([&] { return all() || server->peer_closes() > ends; }, kEndCap);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    expected += texts;
    got += std::min(texts, server->text_count() - before);
    zek_test::WaitUntil([&] { return server->peer_closes() > ends; }, kEndCap);
  }
  UnInitialize();
  link.RunInServer([&] { server.reset(); });
  state.counters["delivered"] = expected ? static_cast<double>(got) / expected : 0;
}

void RegisterAll() {
  for (Transport transport : {Transport::kKcp, Transport::kWs, Transport::kWss}) {
    for (int delay_ms : {0, 50, 100, 250}) {
      for (size_t texts : {size_t{200}, size_t{1000}}) {
        std::vector<int> drops = {0};
        if (transport == Transport::kKcp && delay_ms <= 50)
          drops.push_back(10);
        for (int drop_pct : drops) {
          std::string name = std::string("SessionEnd/") + Name(transport) +
                             "/delay_ms:" + std::to_string(delay_ms) +
                             "/texts:" + std::to_string(texts);
          if (drop_pct > 0)
            name += "/drop_pct:" + std::to_string(drop_pct);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State& state) {
                                         SessionEnd(state, transport, delay_ms, drop_pct, texts);
                                       })
              // Few rounds where each takes seconds.
              ->Iterations(delay_ms >= 100 ? 3 : 5)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  struct PacedRow {
    int kib_per_s;
    Pace pace;
  };
  const PacedRow paced[] = {
      {320, {32 * 1024, 100, 0, 0}},
      {20, {4 * 1024, 200, 4096, 1400}},
  };
  for (Transport transport : {Transport::kWs, Transport::kWss}) {
    for (const PacedRow& row : paced) {
      const std::string name = std::string("SessionEnd/") + Name(transport) +
                               "/read_kib_s:" + std::to_string(row.kib_per_s) +
                               "/texts:200/size:20000";
      const Pace pace = row.pace;
      benchmark::RegisterBenchmark(
          name.c_str(),
          [=](benchmark::State& state) { SessionEnd(state, transport, 0, 0, 200, 20000, pace); })
          ->Iterations(2)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  struct ShapedRow {
    int uplink_kbit;
    size_t texts;
  };
  for (Transport transport : {Transport::kWs, Transport::kWss}) {
    for (const ShapedRow& row :
         {ShapedRow{128, 20}, ShapedRow{512, 60}, ShapedRow{128, 200}, ShapedRow{512, 200}}) {
      const std::string name = std::string("SessionEnd/") + Name(transport) +
                               "/uplink_kbit:" + std::to_string(row.uplink_kbit) +
                               "/texts:" + std::to_string(row.texts) + "/size:20000";
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& state) {
                                     ShapedSessionEnd(state, transport, row.uplink_kbit, row.texts);
                                   })
          ->Iterations(2)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const bool registered = (RegisterAll(), true);

}  // namespace
