// What the core's WebSocket path costs, through the C API against a loopback WebSocket
// echo server made for measuring (tests/support/ws_echo_server.h: a thread per
// connection on a blocking socket, so that the server's own share of a round trip is
// little more than one read and one write), for ws and wss and JSON texts of 64 B, 1 KiB
// and 16 KiB:
//   - messages per second for a run of texts echoed back, with at most 8 MiB sent and
//     not yet echoed, and the CPU seconds the core's process spent on them (getrusage
//     RUSAGE_SELF: every thread of the process, and the server is not in it);
//   - ping-pong round trips (the next text sent from the observer's call that brought the
//     echo back, so on the core's worker thread), p50 and p99, with the core and the
//     server pinned to one CPU and to two (the last ones allowed); on one CPU also the
//     p50 of the machine's quiet spells (QuietP50), which a virtual machine's changes of
//     speed, of a second or so each, leave out;
//   - system calls of the core's process per ping-pong, counted by strace -f -c attached
//     for a counted number of round trips (-1 without strace, or with --no-strace);
//   - the resident set size with 8 MiB of 64-byte texts queued behind a server that reads
//     nothing (its socket's receive buffer set small, so the kernel holds little of it).
//     That session's end is then cut off by the server, and the ping-pongs wait until
//     the core has let it go, so that no draining of it runs beside them.
//
// With --test-server the texts go through the tests' WsTestServer (keeping no records)
// instead: its poll() loop and memory BIOs add the same few microseconds to every round
// trip of every core measured.
//
// Each measurement runs in a fresh process: it forks the server into a process of its
// own, loads the core with dlopen, connects, measures and exits. The core is a shared
// library named on the command line, so one run compares builds side by side, rounds
// interleaved, and prints the median of each figure per core:
//
//   websocket_path [--core=PATH]... [--rounds=N] [--texts=N] [--pingpongs=N]
//                  [--only=ws,wss] [--sizes=64,1024,16384] [--cpus=1,2] [--no-strace]
//                  [--test-server] [--verbose]
//
// --cpus=1 runs only the ping-pongs on one CPU, --cpus=2 only those on two.
//
// Without --core it measures this build's libzekcore.so. To compare with another build,
// name both, e.g. a Release build of an older checkout made with
//   cmake -S OLD -B OLD/build -DCMAKE_BUILD_TYPE=Release && cmake --build OLD/build
// and then
//   websocket_path --core=OLD/build/libzekcore.so --core=build/libzekcore.so --rounds=5
// Only the five C API functions are looked up, so any build whose libzekcore.h matches
// this one's can be measured. Nothing is checked; the figures are printed as a table.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/libzekcore.h"
#include "tests/support/capabilities.h"
#include "tests/support/ws_echo_server.h"
#include "tests/support/ws_test_server.h"

#ifndef ZEK_CORE_LIBRARY
#define ZEK_CORE_LIBRARY "libzekcore.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tavix::im::ZEkEventCode;

constexpr size_t kWindowBytes = 8 * 1024 * 1024;
constexpr size_t kQueuedTextSize = 64;
constexpr int kWarmUpPingPongs = 500;
constexpr int kStracePingPongs = 2000;

// Where a measurement says what went wrong: standard error, which in a measurement's
// process without --verbose carries nothing else (the core's log lines go elsewhere).
FILE* report = stderr;

struct Options {
  std::vector<std::string> cores;
  int rounds = 1;
  int texts = 100000;
  int pingpongs = 10000;
  std::vector<std::string> transports = {"ws", "wss"};
  std::vector<size_t> sizes = {64, 1024, 16384};
  // The ping-pongs with the core and the server on one CPU, on two.
  std::vector<int> spreads = {1, 2};
  bool verbose = false;
  bool strace = true;
  bool test_server = false;
};

// The five entry points of one loaded core.
struct Core {
  void (*initialize)(tavix::im::ZEkCoreObserver*) = nullptr;
  void (*uninitialize)() = nullptr;
  void (*connect)(const char*) = nullptr;
  void (*disconnect)() = nullptr;
  void (*send)(const char*, int, int) = nullptr;
};

bool LoadCore(const std::string& path, Core* core) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(report, "cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  core->initialize = reinterpret_cast<decltype(core->initialize)>(dlsym(handle, "Initialize"));
  core->uninitialize =
      reinterpret_cast<decltype(core->uninitialize)>(dlsym(handle, "UnInitialize"));
  core->connect = reinterpret_cast<decltype(core->connect)>(dlsym(handle, "ConnectImServer"));
  core->disconnect =
      reinterpret_cast<decltype(core->disconnect)>(dlsym(handle, "DisConnectImServer"));
  core->send = reinterpret_cast<decltype(core->send)>(dlsym(handle, "SendUserMessage"));
  if (!core->initialize || !core->uninitialize || !core->connect || !core->disconnect ||
      !core->send) {
    fprintf(report, "%s lacks the C API\n", path.c_str());
    return false;
  }
  return true;
}

// A JSON text of exactly `size` bytes (at least 11).
std::string JsonTextOfSize(size_t size) {
  return "{\"text\":\"" + std::string(size - 11, 'x') + "\"}";
}

// Counts what comes back; in a ping-pong it sends the next text itself, on the worker
// thread, from the call that brought the echo.
class Observer : public tavix::im::ZEkCoreObserver {
 public:
  explicit Observer(const Core& core) : core_(core) {}

  void OnZEkCoreEvent(ZEkEventCode code, int, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(code);
    cv_.notify_all();
  }

  void OnZEkCoreMessage(const char*, int length) override {
    if (static_cast<size_t>(length) != expected_size_.load(std::memory_order_relaxed))
      wrong_.fetch_add(1, std::memory_order_relaxed);
    if (pingpong_.load(std::memory_order_relaxed)) {
      const Clock::time_point now = Clock::now();
      if (rounds_done_ < static_cast<int>(latencies_.size()))
        latencies_[static_cast<size_t>(rounds_done_)] = now - sent_at_;
      ++rounds_done_;
      if (rounds_done_ < rounds_wanted_) {
        sent_at_ = Clock::now();
        core_.send(ping_->data(), static_cast<int>(ping_->size()), 0);
        return;
      }
      pingpong_.store(false, std::memory_order_relaxed);
    }
    // The waiting driver is woken only once the count it waits for is reached, so that
    // its wake-ups cost the core's process little.
    if (received_.fetch_add(1) + 1 >= wake_at_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
  }

  // Waits for the `n`th event; false after `limit`.
  bool WaitForEvent(size_t n, ZEkEventCode* code, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return events_.size() >= n; }))
      return false;
    *code = events_[n - 1];
    return true;
  }

  // Waits until `n` messages have come back in all; false after `limit`.
  bool WaitForReceived(int64_t n, std::chrono::milliseconds limit) {
    if (received_.load() >= n)
      return true;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_at_.store(n);
    const bool ok = cv_.wait_for(lock, limit, [&] { return received_.load() >= n; });
    wake_at_.store(std::numeric_limits<int64_t>::max());
    return ok;
  }

  void Expect(size_t size) { expected_size_.store(size); }
  int64_t received() const { return received_.load(); }
  int64_t wrong() const { return wrong_.load(); }

  // Runs `rounds` round trips of `ping`; the first `kWarmUpPingPongs` are not kept. The
  // round-trip times, or empty when the echoes stopped coming.
  std::vector<double> PingPong(const std::string& ping, int rounds) {
    latencies_.assign(static_cast<size_t>(rounds + kWarmUpPingPongs), Clock::duration());
    ping_ = &ping;
    rounds_done_ = 0;
    rounds_wanted_ = rounds + kWarmUpPingPongs;
    const int64_t before = received_.load();
    Expect(ping.size());
    pingpong_.store(true);
    sent_at_ = Clock::now();
    core_.send(ping.data(), static_cast<int>(ping.size()), 0);
    if (!WaitForReceived(before + 1, std::chrono::seconds(60)))
      return {};
    std::vector<double> micros;
    for (size_t i = kWarmUpPingPongs; i < latencies_.size(); ++i)
      micros.push_back(std::chrono::duration<double, std::micro>(latencies_[i]).count());
    return micros;
  }

 private:
  const Core& core_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ZEkEventCode> events_;  // guarded by mutex_
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> wrong_{0};
  std::atomic<size_t> expected_size_{0};
  // The count a waiting driver waits for; the largest value while none waits.
  std::atomic<int64_t> wake_at_{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> pingpong_{false};
  // Ping-pong state: set before the first send, then touched by the worker thread only.
  const std::string* ping_ = nullptr;
  int rounds_done_ = 0;
  int rounds_wanted_ = 0;
  Clock::time_point sent_at_;
  std::vector<Clock::duration> latencies_;
};

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server's process: the echo server (or a WsTestServer) for the texts and a
// WsTestServer with a tiny receive buffer for the queue's size, driven by one-byte
// commands on a pipe.
struct ServerProcess {
  pid_t pid = -1;
  int command_fd = -1;
  int reply_fd = -1;
  uint16_t port = 0;
  uint16_t slow_port = 0;
};

void ServeCommands(zek_test::WsTestServer* slow, int in, int out) {
  char command;
  while (read(in, &command, 1) == 1) {
    if (command == 'S')
      slow->SetSilent(true);
    else if (command == 'E')
      slow->Stop();
    // The answer: the server's CPU seconds so far.
    const double cpu = CpuSeconds();
    if (write(out, &cpu, sizeof(cpu)) != sizeof(cpu))
      break;
  }
  slow->Stop();
}

bool StartServer(bool tls, bool test_server, ServerProcess* process) {
  int commands[2];
  int replies[2];
  if (pipe(commands) != 0 || pipe(replies) != 0)
    return false;
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    close(commands[1]);
    close(replies[0]);
    zek_test::WsTestServerOptions options;
    options.tls = tls;
    options.cert_self_signed = true;
    options.cert_common_name = "zekcore bench";
    options.cert_ip_addresses = {"127.0.0.1"};
    options.keep_records = false;
    zek_test::WsTestServerOptions slow_options = options;
    slow_options.receive_buffer = 4096;
    zek_test::WsEchoServer echo(tls);
    zek_test::WsTestServer server(options);
    zek_test::WsTestServer slow(slow_options);
    uint16_t ports[2] = {0, 0};
    if ((test_server ? server.Start() : echo.Start()) && slow.Start()) {
      ports[0] = test_server ? server.port() : echo.port();
      ports[1] = slow.port();
    }
    if (write(replies[1], ports, sizeof(ports)) != sizeof(ports) || ports[0] == 0)
      _exit(1);
    ServeCommands(&slow, commands[0], replies[1]);
    echo.Stop();
    server.Stop();
    _exit(0);
  }
  close(commands[0]);
  close(replies[1]);
  uint16_t ports[2] = {0, 0};
  if (read(replies[0], ports, sizeof(ports)) != sizeof(ports) || ports[0] == 0)
    return false;
  process->pid = pid;
  process->command_fd = commands[1];
  process->reply_fd = replies[0];
  process->port = ports[0];
  process->slow_port = ports[1];
  return true;
}

// The server's CPU seconds so far, -1 when it does not answer.
double Command(const ServerProcess& process, char command) {
  double cpu = -1;
  if (write(process.command_fd, &command, 1) != 1 ||
      read(process.reply_fd, &cpu, sizeof(cpu)) != sizeof(cpu))
    return -1;
  return cpu;
}

void StopServer(ServerProcess* process) {
  close(process->command_fd);
  close(process->reply_fd);
  waitpid(process->pid, nullptr, 0);
}

std::string Params(const std::string& transport, uint16_t port) {
  const bool tls = transport == "wss";
  std::ostringstream out;
  out << "{\"connection_type\":\"websocket\",\"tls\":\"" << (tls ? "enable" : "disable")
      << "\",\"server_ip\":\"127.0.0.1\",\"server_port_kcp\":1,\"server_port_ws\":"
      << (tls ? 1 : port) << ",\"server_port_wss\":" << (tls ? port : 1)
      << ",\"account_id\":\"10001\",\"app_id\":\"zek-bench\",\"device_type\":\"linux\","
         "\"token\":\"token-1\",\"deviceid\":\"device-1\"}";
  return out.str();
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// The sockets this process has open.
int OpenSockets() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(d)) {
      char target[64];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
        ++count;
    }
    closedir(d);
  }
  return count;
}

std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.')
        tids.push_back(static_cast<pid_t>(atoi(entry->d_name)));
    }
    closedir(d);
  }
  return tids;
}

// Every thread of `pid` on the CPUs of `cpus`.
void Pin(pid_t pid, const cpu_set_t& cpus) {
  for (pid_t tid : Threads(pid))
    sched_setaffinity(tid, sizeof(cpus), &cpus);
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set))
      cpus.push_back(i);
  }
  return cpus;
}

cpu_set_t CpuSet(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus)
    CPU_SET(cpu, &set);
  return set;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty())
    return -1;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

// The p50 of the round trips in the machine's quiet spells: the lower quartile of the
// p50s of each kQuietSpan round trips in a row. On a virtual machine the time of a round
// trip can move by half for a second or so at a time, for every core alike; a spell is
// far shorter, so its p50 is one state's, and the lower quartile is that of the quiet
// state unless the machine was busy for most of the run. -1 for fewer than four spans.
constexpr size_t kQuietSpan = 1000;

double QuietP50(const std::vector<double>& micros) {
  std::vector<double> p50s;
  for (size_t begin = 0; begin + kQuietSpan <= micros.size(); begin += kQuietSpan) {
    const auto first = micros.begin() + static_cast<long>(begin);
    p50s.push_back(Percentile(std::vector<double>(first, first + kQuietSpan), 0.5));
  }
  if (p50s.size() < 4)
    return -1;
  return Percentile(p50s, 0.25);
}

bool AllThreadsTraced() {
  for (pid_t tid : Threads(getpid())) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0)
        traced = atoi(line.c_str() + 10) != 0;
    }
    if (!traced)
      return false;
  }
  return true;
}

// The system calls of this process (all its threads) during `rounds` ping-pongs of
// `ping`, per round; -1 when strace is missing or does not attach.
double SyscallsPerPingPong(Observer* observer, const std::string& ping, int rounds, bool verbose) {
  char path[] = "/tmp/zek_strace_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return -1;
  close(fd);
  const std::string self = std::to_string(getpid());
  const pid_t tracer = fork();
  if (tracer == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("strace", "strace", "-f", "-c", "-o", path, "-p", self.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
  while (!AllThreadsTraced() && Clock::now() < limit) {
    int status = 0;
    if (waitpid(tracer, &status, WNOHANG) == tracer) {
      unlink(path);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool attached = AllThreadsTraced();
  if (attached)
    observer->PingPong(ping, rounds - kWarmUpPingPongs);
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  std::ifstream summary(path);
  std::string line;
  long calls = -1;
  while (std::getline(summary, line)) {
    if (verbose)
      fprintf(report, "  strace: %s\n", line.c_str());
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word)
      fields.push_back(word);
    if (fields.size() >= 5 && fields.back() == "total")
      calls = atol(fields[3].c_str());
  }
  unlink(path);
  if (!attached || calls < 0)
    return -1;
  return static_cast<double>(calls) / rounds;
}

using Results = std::map<std::string, double>;

bool Connect(const Core& core, Observer* observer, size_t* events, const std::string& params) {
  core.connect(params.c_str());
  ZEkEventCode code;
  ++*events;
  return observer->WaitForEvent(*events, &code, std::chrono::seconds(10)) &&
         code == tavix::im::kEventConnected;
}

bool Disconnect(const Core& core, Observer* observer, size_t* events) {
  core.disconnect();
  ZEkEventCode code;
  ++*events;
  return observer->WaitForEvent(*events, &code, std::chrono::seconds(10));
}

// One measurement process: `transport` against a server of its own, the core at `path`.
bool Measure(const Options& options,
             const std::string& path,
             const std::string& transport,
             Results* results) {
  ServerProcess server;
  if (!StartServer(transport == "wss", options.test_server, &server)) {
    fprintf(report, "the server did not start\n");
    return false;
  }
  Core core;
  if (!LoadCore(path, &core))
    return false;
  Observer observer(core);
  if (!zek_test::RunWithoutRawSockets([&] { core.initialize(&observer); })) {
    fprintf(report, "this environment does not let a thread drop CAP_NET_RAW\n");
    return false;
  }
  size_t events = 0;
  bool ok = true;

  // The queue first, before the texts below leave freed memory behind.
  const int sockets_before = OpenSockets();
  if (Connect(core, &observer, &events, Params(transport, server.slow_port))) {
    const std::string text = JsonTextOfSize(kQueuedTextSize);
    observer.Expect(text.size());
    const double before = RssMiB();
    Command(server, 'S');
    const int count = static_cast<int>(kWindowBytes / kQueuedTextSize);
    for (int i = 0; i < count; ++i)
      core.send(text.data(), static_cast<int>(text.size()), 0);
    // The worker takes the posted texts in a while: until the size stays put.
    double rss = RssMiB();
    for (int still = 0; still < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = RssMiB();
      still = now == rss ? still + 1 : 0;
      rss = now;
    }
    (*results)["rss_before_mib"] = before;
    (*results)["rss_queued_mib"] = rss;
    // Through the tiny receive buffer the queued texts would take long to drain, and the
    // session's end would go on draining them beside the ping-pongs below: the server
    // ends that connection, and the measuring waits until the core has let it go.
    Disconnect(core, &observer, &events);
    Command(server, 'E');
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (OpenSockets() > sockets_before && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (OpenSockets() > sockets_before) {
      fprintf(report, "the core held on to the silent server's connection\n");
      ok = false;
    }
  } else {
    fprintf(report, "no connection to the silent server\n");
    ok = false;
  }

  if (!Connect(core, &observer, &events, Params(transport, server.port))) {
    fprintf(report, "no connection\n");
    core.uninitialize();
    StopServer(&server);
    return false;
  }
  const std::vector<int> cpus = AllowedCpus();
  // The ping-pongs of every size come first, on a connection and a server that no run of
  // thousands of texts has gone through yet: what such a run leaves behind (grown
  // buffers, the kernel's tuned windows, the server catching up) would weigh on the
  // faster core's round trips most.
  for (size_t size : options.sizes) {
    if (!ok)
      break;
    const std::string text = JsonTextOfSize(size);
    const std::string key = std::to_string(size);
    observer.Expect(size);
    for (int spread : options.spreads) {
      if (!ok || cpus.size() < 2)
        break;
      // The last CPUs allowed: the first ones take most of a machine's device
      // interrupts, which land in the middle of round trips.
      const int last = cpus[cpus.size() - 1];
      const cpu_set_t client = CpuSet({last});
      const cpu_set_t peer = CpuSet({spread == 1 ? last : cpus[cpus.size() - 2]});
      Pin(getpid(), client);
      Pin(server.pid, peer);
      const std::vector<double> micros = observer.PingPong(text, options.pingpongs);
      if (micros.empty()) {
        fprintf(report, "ping-pong stopped at %zu B\n", size);
        ok = false;
      }
      const std::string cpu_key = std::to_string(spread) + "cpu_" + key;
      (*results)["p50_" + cpu_key] = Percentile(micros, 0.5);
      (*results)["p99_" + cpu_key] = Percentile(micros, 0.99);
      if (spread == 1)
        (*results)["p50q_" + cpu_key] = QuietP50(micros);
    }
    const cpu_set_t all = CpuSet(cpus);
    Pin(getpid(), all);
    Pin(server.pid, all);
  }
  // Then the runs of texts, and the system calls of a ping-pong, size by size.
  for (size_t size : options.sizes) {
    if (!ok)
      break;
    const std::string text = JsonTextOfSize(size);
    const std::string key = std::to_string(size);
    observer.Expect(size);
    const int64_t window = static_cast<int64_t>(kWindowBytes / size);

    // Throughput: a warm-up, then the counted run.
    for (int pass = 0; pass < 2 && ok; ++pass) {
      const int64_t total = pass == 0 ? std::min(options.texts / 10 + 1, 10000) : options.texts;
      const int64_t start = observer.received();
      const double cpu = CpuSeconds();
      const double server_cpu = Command(server, 'C');
      const Clock::time_point began = Clock::now();
      for (int64_t sent = 0; sent < total; ++sent) {
        // A full window waits until half of it has come back.
        if (sent - (observer.received() - start) >= window &&
            !observer.WaitForReceived(start + sent - window / 2, std::chrono::seconds(30))) {
          ok = false;
          break;
        }
        core.send(text.data(), static_cast<int>(text.size()), 0);
      }
      if (!ok || !observer.WaitForReceived(start + total, std::chrono::seconds(60))) {
        fprintf(report, "echoes missing at %zu B\n", size);
        ok = false;
        break;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (pass == 1) {
        (*results)["rate_" + key] = static_cast<double>(total) / seconds;
        (*results)["cpu_" + key] = CpuSeconds() - cpu;
        (*results)["server_cpu_" + key] = Command(server, 'C') - server_cpu;
      }
    }

    if (ok && options.strace)
      (*results)["syscalls_" + key] =
          SyscallsPerPingPong(&observer, text, kStracePingPongs, options.verbose);
  }
  if (observer.wrong() != 0) {
    fprintf(report, "%ld echoes of a wrong length\n", static_cast<long>(observer.wrong()));
    ok = false;
  }
  Disconnect(core, &observer, &events);
  core.uninitialize();
  StopServer(&server);
  return ok;
}

// Runs Measure in a child process and reads its results back through a pipe.
bool MeasureApart(const Options& options,
                  const std::string& path,
                  const std::string& transport,
                  Results* results) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The core's log lines go to standard error: only with --verbose.
    if (!options.verbose) {
      report = fdopen(dup(2), "w");
      setvbuf(report, nullptr, _IONBF, 0);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
    }
    Results mine;
    const bool ok = Measure(options, path, transport, &mine);
    std::ostringstream out;
    for (const auto& [key, value] : mine)
      out << key << ' ' << value << '\n';
    const std::string text = out.str();
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      _exit(1);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream in(text);
  std::string key;
  double value;
  while (in >> key >> value)
    (*results)[key] = value;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
  if (values.empty())
    return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ','))
    parts.push_back(part);
  return parts;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--core") {
      options->cores.push_back(value);
    } else if (name == "--rounds") {
      options->rounds = std::max(1, atoi(value.c_str()));
    } else if (name == "--texts") {
      options->texts = std::max(1, atoi(value.c_str()));
    } else if (name == "--pingpongs") {
      options->pingpongs = std::max(1, atoi(value.c_str()));
    } else if (name == "--only") {
      options->transports = Split(value);
    } else if (name == "--sizes") {
      options->sizes.clear();
      for (const std::string& size : Split(value))
        options->sizes.push_back(std::max<size_t>(11, strtoul(size.c_str(), nullptr, 10)));
    } else if (name == "--cpus") {
      options->spreads.clear();
      for (const std::string& spread : Split(value)) {
        if (spread != "1" && spread != "2") {
          fprintf(stderr, "--cpus takes 1, 2 or both\n");
          return false;
        }
        options->spreads.push_back(atoi(spread.c_str()));
      }
    } else if (name == "--verbose") {
      options->verbose = true;
    } else if (name == "--no-strace") {
      options->strace = false;
    } else if (name == "--test-server") {
      options->test_server = true;
    } else {
      fprintf(stderr,
              "usage: %s [--core=PATH]... [--rounds=N] [--texts=N] [--pingpongs=N] "
              "[--only=ws,wss] [--sizes=64,1024,16384] [--cpus=1,2] [--no-strace] "
              "[--test-server] [--verbose]\n",
              argv[0]);
      return false;
    }
  }
  if (options->cores.empty())
    options->cores.push_back(ZEK_CORE_LIBRARY);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options))
    return 2;
  // One series of figures per transport and core, each figure a value per round.
  std::map<std::string, std::map<std::string, std::vector<double>>> series;
  bool ok = true;
  for (int round = 0; round < options.rounds; ++round) {
    for (const std::string& transport : options.transports) {
      for (size_t c = 0; c < options.cores.size(); ++c) {
        Results results;
        if (!MeasureApart(options, options.cores[c], transport, &results)) {
          fprintf(stderr, "round %d, %s, %s: the measurement failed\n", round + 1,
                  transport.c_str(), options.cores[c].c_str());
          ok = false;
        }
        for (const auto& [key, value] : results)
          series[transport + " " + std::to_string(c)][key].push_back(value);
      }
    }
  }

  printf("Medians of %d round(s); %d texts a run, at most %zu MiB unechoed; %d ping-pongs.\n",
         options.rounds, options.texts, kWindowBytes >> 20, options.pingpongs);
  for (size_t c = 0; c < options.cores.size(); ++c)
    printf("core %zu: %s\n", c, options.cores[c].c_str());
  for (const std::string& transport : options.transports) {
    printf("\n%-7s %-4s %9s %8s %8s %9s %9s %9s %9s %9s %8s\n", transport.c_str(), "core", "msg/s",
           "cpu s", "srv cpu", "p50 1cpu", "quiet", "p99 1cpu", "p50 2cpu", "p99 2cpu", "syscalls");
    for (size_t size : options.sizes) {
      const std::string key = std::to_string(size);
      for (size_t c = 0; c < options.cores.size(); ++c) {
        auto& figures = series[transport + " " + std::to_string(c)];
        auto figure = [&](const std::string& name) { return Median(figures[name]); };
        printf("%-7s %-4zu %9.0f %8.3f %8.3f %9.1f %9.1f %9.1f %9.1f %9.1f %8.1f\n",
               (key + " B").c_str(), c, figure("rate_" + key), figure("cpu_" + key),
               figure("server_cpu_" + key), figure("p50_1cpu_" + key), figure("p50q_1cpu_" + key),
               figure("p99_1cpu_" + key), figure("p50_2cpu_" + key), figure("p99_2cpu_" + key),
               figure("syscalls_" + key));
      }
    }
    // The one-CPU round trip moves a lot between runs on a busy or virtual machine: every
    // round's median, lowest first, shows how far.
    if (options.rounds > 1) {
      for (size_t size : options.sizes) {
        for (size_t c = 0; c < options.cores.size(); ++c) {
          std::vector<double> p50s =
              series[transport + " " + std::to_string(c)]["p50_1cpu_" + std::to_string(size)];
          std::sort(p50s.begin(), p50s.end());
          printf("%zu B, core %zu: p50 1cpu of each round", size, c);
          for (double p50 : p50s)
            printf(" %.1f", p50);
          printf("\n");
        }
      }
      // Both cores of a round ran one after the other, so in the same state of the
      // machine: each round's ratio to core 0, in the order of the rounds, and their
      // median.
      struct Ratio {
        const char* figure;
        const char* label;
      };
      const Ratio kRatios[] = {
          {"p50_1cpu_", "p50 1cpu"}, {"p50q_1cpu_", "quiet p50 1cpu"}, {"cpu_", "cpu s"}};
      for (size_t c = 1; c < options.cores.size(); ++c) {
        for (const Ratio& ratio_of : kRatios) {
          for (size_t size : options.sizes) {
            const std::string key = ratio_of.figure + std::to_string(size);
            const std::vector<double>& base = series[transport + " 0"][key];
            const std::vector<double>& other = series[transport + " " + std::to_string(c)][key];
            std::vector<double> ratios;
            for (size_t i = 0; i < base.size() && i < other.size(); ++i) {
              if (base[i] > 0 && other[i] >= 0)
                ratios.push_back(other[i] / base[i]);
            }
            if (ratios.empty())
              continue;
            printf("%zu B, core %zu / core 0, %s by round:", size, c, ratio_of.label);
            for (double ratio : ratios)
              printf(" %.2f", ratio);
            printf("; median %.2f\n", Median(ratios));
          }
        }
      }
    }
    for (size_t c = 0; c < options.cores.size(); ++c) {
      auto& figures = series[transport + " " + std::to_string(c)];
      printf("core %zu: RSS %.1f MiB with 8 MiB of %zu-byte texts queued (%.1f MiB before)\n", c,
             Median(figures["rss_queued_mib"]), kQueuedTextSize, Median(figures["rss_before_mib"]));
    }
  }
  printf(
      "\nmsg/s, cpu s (the core's process) and srv cpu (the server's): %d texts echoed; "
      "p50/p99 in microseconds; quiet: the one-CPU p50 in the machine's quiet spells (the "
      "lower quartile of the p50s of each %zu round trips); syscalls: of the core's process "
      "per ping-pong (strace -f -c; -1: not measured).\n",
      options.texts, kQuietSpan);
  return ok ? 0 : 1;
}
