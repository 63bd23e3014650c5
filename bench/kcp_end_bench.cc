// How long the KCP end takes to deliver: through the C API against the loopback KCP test
// server, per iteration a burst of texts of 300 bytes, then DisConnectImServer; the time
// is from the disconnect until the server has the whole burst ("delivered" is the share
// it got, 1 when nothing was lost). The ended session still delivers on the core's
// worker while the app has its kEventDisconnected at once. On a clean link and with 10%
// of the datagrams dropped each way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "src/libzekcore.h"
#include "src/zek_manager.h"
#include "tests/support/capabilities.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/numbered_text.h"
#include "tests/support/recording_observer.h"
#include "tests/support/run_on.h"
#include "tests/support/wait.h"

namespace {

size_t Lingering() {
  size_t count = 0;
  zek_test::RunOn(tavix::im::g_zek_manager->main_thread(),
                  [&] { count = tavix::im::g_zek_manager->lingering_ends()->size(); });
  return count;
}

void BM_KcpEndDeliversBurst(benchmark::State& state) {
  const size_t texts = static_cast<size_t>(state.range(0));
  zek_test::KcpTestServerConfig config;
  config.drop_in = config.drop_out = static_cast<double>(state.range(1)) / 100;
  zek_test::KcpTestServer server(config);
  zek_test::RecordingObserver observer;
  if (!server.Start() || !zek_test::RunWithoutRawSockets([&] { Initialize(&observer); })) {
    state.SkipWithError("no server, or no core without raw sockets");
    return;
  }
  const std::string params = zek_test::JsonText(zek_test::ImParamObject(server.port()));
  size_t expected = 0;
  size_t got = 0;
  for (auto _ : state) {
    const size_t events = observer.event_count();
    ConnectImServer(params.c_str());
    if (!observer.WaitForEvents(events + 1)) {
      state.SkipWithError("no login");
      break;
    }
    const size_t before = server.text_count();
    for (size_t i = 0; i < texts; ++i) {
      const std::string text = zek_test::NumberedText("app", i, 300);
      SendUserMessage(text.c_str(), static_cast<int>(text.size()), tavix::im::kMsgText);
    }
    const auto start = std::chrono::steady_clock::now();
    DisConnectImServer();
    zek_test::WaitUntil([&] { return server.text_count() >= before + texts; },
                        std::chrono::seconds(3));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    expected += texts;
    got += server.text_count() - before;
    // The next login ends the server's session: let this one finish first.
    zek_test::WaitUntil([] { return Lingering() == 0; }, std::chrono::seconds(3));
  }
  UnInitialize();
  state.counters["delivered"] = expected ? static_cast<double>(got) / expected : 0;
}
BENCHMARK(BM_KcpEndDeliversBurst)
    ->ArgNames({"texts", "drop_pct"})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Args({200, 10})
    ->Args({1000, 10})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
