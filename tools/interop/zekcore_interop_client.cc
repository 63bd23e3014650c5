// A client for checks against servers and proxies that zekcore's own tests do not
// provide: it uses the five C functions alone, as an app would.
//
//   zekcore_interop_client --params '<json>' [--texts N] [--rounds R] [--pad B]
//                          [--mode echo|disconnect]
//
// Each round connects, waits for kEventConnected, sends N numbered JSON texts
// ({"round":r,"n":i,"pad":"..."}, with B bytes of padding), and then either waits for
// every echo and disconnects (echo), or calls DisConnectImServer right after the last
// send (disconnect), and waits for kEventDisconnected. After the last round it calls
// UnInitialize. What the server received is for the server to tell; this program
// prints its events and what came back, and exits 1 when a round failed on its side
// (no connect, missing echoes, no disconnected event), 2 on a wrong command line.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/libzekcore.h"
#include "tools/event_name.h"

namespace {

using tavix::im::ZEkEventCode;

// Called on the core's worker thread; main() waits on what it saw.
class Observer : public tavix::im::ZEkCoreObserver {
 public:
  void OnZEkCoreEvent(ZEkEventCode code, int error_code, const char* context) override {
    printf("event: %s (%d, %d) \"%s\"\n", zek_tools::EventName(code), static_cast<int>(code),
           error_code, context);
    fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(code);
    changed_.notify_all();
  }
  void OnZEkCoreMessage(const char* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (awaited_.erase(std::string(data, static_cast<size_t>(length))) == 0) {
      printf("unexpected message: %.*s\n", length, data);
      fflush(stdout);
    }
    changed_.notify_all();
  }

  // Events from now on are the next round's.
  size_t Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  // The first event at or after `from`; false when none came within `limit`.
  bool WaitForEventAfter(size_t from, std::chrono::seconds limit, ZEkEventCode* code) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return events_.size() > from; }))
      return false;
    *code = events_[from];
    return true;
  }
  bool WaitForEvent(size_t from, ZEkEventCode code, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i] == code)
          return true;
      }
      return false;
    });
  }
  // Called before the text is sent, so that its echo cannot come first.
  void AwaitEcho(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.insert(text);
  }
  // Waits until every awaited echo came back; returns how many are still missing.
  size_t WaitForEchoes(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return awaited_.empty(); });
    return awaited_.size();
  }
  void ForgetEchoes() {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ZEkEventCode> events_;  // guarded by mutex_
  std::set<std::string> awaited_;     // guarded by mutex_
};

constexpr std::chrono::seconds kConnectWait(15);
constexpr std::chrono::seconds kEchoWait(10);
constexpr std::chrono::seconds kDisconnectWait(5);

struct Options {
  std::string params;
  int texts = 20;
  int rounds = 1;
  int pad = 80;
  bool echo = true;
};

bool ParseCount(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high)
    return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc)
      return false;
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--params") {
      options->params = value;
    } else if (name == "--texts") {
      if (!ParseCount(value, 1, 100000, &options->texts))
        return false;
    } else if (name == "--rounds") {
      if (!ParseCount(value, 1, 1000, &options->rounds))
        return false;
    } else if (name == "--pad") {
      if (!ParseCount(value, 0, 60000, &options->pad))
        return false;
    } else if (name == "--mode") {
      if (strcmp(value, "echo") != 0 && strcmp(value, "disconnect") != 0)
        return false;
      options->echo = strcmp(value, "echo") == 0;
    } else {
      return false;
    }
  }
  return !options->params.empty();
}

// One round; false when it failed on the client's side.
bool RunRound(Observer* observer, const Options& options, int round) {
  const size_t start = observer->Mark();
  ConnectImServer(options.params.c_str());
  ZEkEventCode first;
  if (!observer->WaitForEventAfter(start, kConnectWait, &first)) {
    printf("round %d: no event within %lld s of ConnectImServer\n", round,
           static_cast<long long>(kConnectWait.count()));
    DisConnectImServer();
    return false;
  }
  if (first != tavix::im::kEventConnected) {
    printf("round %d: did not connect\n", round);
    DisConnectImServer();
    return false;
  }

  const std::string pad(static_cast<size_t>(options.pad), 'x');
  for (int n = 0; n < options.texts; ++n) {
    const std::string text = "{\"round\":" + std::to_string(round) + ",\"n\":" + std::to_string(n) +
                             ",\"pad\":\"" + pad + "\"}";
    if (options.echo)
      observer->AwaitEcho(text);
    SendUserMessage(text.data(), static_cast<int>(text.size()), tavix::im::kMsgText);
  }
  bool ok = true;
  if (options.echo) {
    const size_t missing = observer->WaitForEchoes(kEchoWait);
    printf("round %d: sent %d, echoes %zu\n", round, options.texts,
           static_cast<size_t>(options.texts) - missing);
    observer->ForgetEchoes();
    ok = missing == 0;
  } else {
    printf("round %d: sent %d, disconnecting at once\n", round, options.texts);
  }
  const size_t before_disconnect = observer->Mark();
  DisConnectImServer();
  if (!observer->WaitForEvent(before_disconnect, tavix::im::kEventDisconnected, kDisconnectWait)) {
    printf("round %d: no disconnected event within %lld s\n", round,
           static_cast<long long>(kDisconnectWait.count()));
    ok = false;
  }
  fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: %s --params '<json>' [--texts N] [--rounds R] [--pad B] "
            "[--mode echo|disconnect]\n",
            argv[0]);
    return 2;
  }
  Observer observer;
  Initialize(&observer);
  int failed = 0;
  for (int round = 1; round <= options.rounds; ++round) {
    if (!RunRound(&observer, options, round))
      ++failed;
  }
  UnInitialize();
  printf("%d of %d rounds failed\n", failed, options.rounds);
  return failed == 0 ? 0 : 1;
}
