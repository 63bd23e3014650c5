// The C++ layer of the C app: the observer and the calls of zekcore's C API.
#include "zek_echo.h"

#include <string.h>
#include <zekcore/libzekcore.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Called on the core's worker thread; zek_echo polls the flags.
struct EchoWatch : tavix::im::ZEkCoreObserver {
  void OnZEkCoreEvent(tavix::im::ZEkEventCode code, int, const char*) override {
    if (code == tavix::im::kEventConnected)
      connected = true;
  }
  void OnZEkCoreMessage(const char* data, int length) override {
    if (std::string(data, static_cast<size_t>(length)) == text)
      echoed = true;
  }
  std::string text;
  std::atomic<bool> connected{false};
  std::atomic<bool> echoed{false};
};

bool Within(int seconds, const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!flag && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

}  // namespace

int zek_echo(const char* params, const char* text, int seconds) {
  EchoWatch watch;
  watch.text = text;
  Initialize(&watch);
  ConnectImServer(params);
  if (Within(seconds, watch.connected)) {
    SendUserMessage(text, static_cast<int>(strlen(text)), tavix::im::kMsgText);
    Within(seconds, watch.echoed);
  }
  DisConnectImServer();
  UnInitialize();
  return watch.echoed ? 0 : 1;
}
