// The wss path through the C API against the loopback WebSocket test server over TLS:
// how long a connect takes (TCP, the TLS handshake, the WebSocket handshake and the
// login, until kEventConnected), and echo throughput (a burst of texts of a given
// size, timed until the last echo is back). Initialize runs outside the clock, without
// raw sockets, so its MTU probe gives up at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "src/libzekcore.h"
#include "tests/support/capabilities.h"
#include "tests/support/recording_observer.h"
#include "tests/support/ws_test_server.h"

namespace {

using zek_test::RecordingObserver;

std::string WssParams(const zek_test::WsTestServer& server) {
  Json::Value params = zek_test::ImParamObject(1, 1, server.port());
  params["connection_type"] = "websocket";
  params["tls"] = "enable";
  params["server_ip"] = "127.0.0.1";
  return zek_test::JsonText(params);
}

zek_test::WsTestServerOptions TlsOptions() {
  zek_test::WsTestServerOptions options;
  options.tls = true;
  options.cert_self_signed = true;
  options.cert_common_name = "zekcore bench";
  options.cert_ip_addresses = {"127.0.0.1"};
  return options;
}

// Starts `server` and a core for `observer`; false, with the reason given to `state`,
// when either cannot start.
bool Started(benchmark::State& state, zek_test::WsTestServer* server, RecordingObserver* observer) {
  if (!server->Start()) {
    state.SkipWithError("the test server did not start");
    return false;
  }
  if (!zek_test::RunWithoutRawSockets([&] { Initialize(observer); })) {
    state.SkipWithError("this environment does not let a thread drop CAP_NET_RAW");
    return false;
  }
  return true;
}

// One connect a round: ConnectImServer until kEventConnected, then a disconnect
// outside the clock.
void BM_WssConnect(benchmark::State& state) {
  zek_test::WsTestServer server(TlsOptions());
  RecordingObserver observer;
  if (!Started(state, &server, &observer))
    return;
  const std::string params = WssParams(server);
  for (auto _ : state) {
    const size_t before = observer.event_count();
    const auto start = std::chrono::steady_clock::now();
    ConnectImServer(params.c_str());
    if (!observer.WaitForEvents(before + 1, std::chrono::seconds(10)) ||
        observer.events().back().code != tavix::im::kEventConnected) {
      state.SkipWithError("no connection");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    DisConnectImServer();
    observer.WaitForEvents(before + 2, std::chrono::seconds(10));
  }
  UnInitialize();
}
BENCHMARK(BM_WssConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// A burst of 100 JSON texts of state.range(0) bytes, timed until the last echo.
void BM_WssEcho(benchmark::State& state) {
  zek_test::WsTestServer server(TlsOptions());
  RecordingObserver observer;
  if (!Started(state, &server, &observer))
    return;
  ConnectImServer(WssParams(server).c_str());
  if (!observer.WaitForEvents(1, std::chrono::seconds(10)) ||
      observer.events()[0].code != tavix::im::kEventConnected) {
    state.SkipWithError("no connection");
    UnInitialize();
    return;
  }
  constexpr int kBurst = 100;
  const std::string text =
      "{\"text\":\"" + std::string(static_cast<size_t>(state.range(0)) - 11, 'x') + "\"}";
  for (auto _ : state) {
    const size_t before = observer.message_count();
    for (int i = 0; i < kBurst; i++)
      SendUserMessage(text.data(), static_cast<int>(text.size()), tavix::im::kMsgText);
    if (!observer.WaitForMessages(before + kBurst, std::chrono::seconds(30))) {
      state.SkipWithError("echoes missing");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(text.size()));
  UnInitialize();
}
BENCHMARK(BM_WssEcho)
    ->Arg(100)
    ->Arg(16 * 1024)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
