// An app that links zekcore's static library and has code of its own under the names
// that libraries of its kind use: time helpers under rtc:: and a message class with an
// inline destructor, as a media library has them, and a KCP engine of its own compiled
// as C++. The core uses the same names inside; the app must link, call its own, and
// still get its text echoed.
//
//   clashing_app '<parameter text>'
//
// Exits 0 once its own functions answered as its own and the echo and the disconnect
// came.

#include <stdint.h>
#include <stdio.h>
#include <zekcore/libzekcore.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

// The app's own time helpers; a copy the core took for its own would stop its clock.
namespace rtc {
int64_t TimeNanos() {
  return 1;
}
int64_t SystemTimeMillis() {
  return 2;
}
int64_t TimeMillis() {
  return 3;
}
uint32_t Time32() {
  return 4;
}

// Its destructor is emitted wherever it is used, under the same name as the core's.
class MessageData {
 public:
  virtual ~MessageData() { destroyed = true; }
  static bool destroyed;
};
bool MessageData::destroyed = false;
}  // namespace rtc

// The app's own KCP engine, as far as it goes.
struct IKCPCB {
  int flushed;
};
void ikcp_flush(IKCPCB* kcp) {
  ++kcp->flushed;
}
uint32_t ikcp_check(const IKCPCB* kcp, uint32_t current) {
  return current + static_cast<uint32_t>(kcp->flushed);
}

namespace {

using tavix::im::ZEkEventCode;

class Observer : public tavix::im::ZEkCoreObserver {
 public:
  void OnZEkCoreEvent(ZEkEventCode code, int error_code, const char* context) override {
    printf("event %d (%d) \"%s\"\n", static_cast<int>(code), error_code, context);
    Note(code == tavix::im::kEventConnected      ? &connected_
         : code == tavix::im::kEventDisconnected ? &disconnected_
                                                 : nullptr);
  }
  void OnZEkCoreMessage(const char* data, int length) override {
    printf("message %.*s\n", length, data);
    Note(&echoed_);
  }
  bool Wait(const bool Observer::*seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return this->*seen; });
  }

  bool connected_ = false;     // guarded by mutex_
  bool echoed_ = false;        // guarded by mutex_
  bool disconnected_ = false;  // guarded by mutex_

 private:
  void Note(bool* seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen != nullptr)
      *seen = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s '<parameter text>'\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  delete new rtc::MessageData;
  IKCPCB kcp{0};
  ikcp_flush(&kcp);
  const bool own = rtc::TimeNanos() == 1 && rtc::SystemTimeMillis() == 2 &&
                   rtc::TimeMillis() == 3 && rtc::Time32() == 4 && ikcp_check(&kcp, 10) == 11 &&
                   rtc::MessageData::destroyed;
  printf("own rtc:: and ikcp_ functions: %s\n", own ? "ok" : "replaced");

  Observer observer;
  Initialize(&observer);
  ConnectImServer(argv[1]);
  bool echoed = false;
  if (observer.Wait(&Observer::connected_)) {
    const std::string text = R"({"text":"hi"})";
    SendUserMessage(text.data(), static_cast<int>(text.size()), tavix::im::kMsgText);
    echoed = observer.Wait(&Observer::echoed_);
  }
  DisConnectImServer();
  const bool disconnected = observer.Wait(&Observer::disconnected_);
  UnInitialize();
  printf("%s, %s\n", echoed ? "echoed" : "no echo",
         disconnected ? "disconnected" : "no disconnect");
  return own && echoed && disconnected ? 0 : 1;
}
