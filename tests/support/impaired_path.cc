/*
 * Builds a lossy, delayed path out of two network namespaces, each holding a TUN device with one
 * address on a shared /24. A relay thread reads IP packets from either device and either drops
 * them by a seeded draw or holds them until their due time, then writes them to the other device.
 * Start creates the namespaces, then the devices, then the stop eventfd, and starts the relay
 * last. Stop signals and joins the relay before closing descriptors and deleting the namespaces,
 * so it also undoes a Start that only got partway. Set and SetSeed reach the running relay through
 * atomics.
 */
#include "tests/support/impaired_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

#include "tests/support/net_namespace.h"

namespace zek_test {
namespace {

constexpr char kTunName[] = "zt0";
constexpr size_t kMaxPacket = 65536;

int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Held {
  int64_t due_ns;
  std::vector<char> bytes;
};

}  // namespace

// Out-of-line definitions of the static constexpr members, which code before C++17 needs whenever
// they are odr-used.
constexpr char ImpairedPath::kClientIp[];
constexpr char ImpairedPath::kServerIp[];
constexpr uint64_t ImpairedPath::kDefaultSeed;

ImpairedPath::ImpairedPath() : ImpairedPath(NewNetNamespacePrefix()) {}

ImpairedPath::ImpairedPath(const std::string& prefix)
    : client_ns_(prefix + "c"), server_ns_(prefix + "s") {}

ImpairedPath::~ImpairedPath() {
  Stop();
}

bool ImpairedPath::Start(std::string* error) {
  RemoveStaleNetNamespaces();
  // When any step fails, Stop removes what was already made; descriptors still at -1 are skipped.
  for (const std::string& ns : {client_ns_, server_ns_}) {
    if (!AddNetNamespace(ns, error)) {
      Stop();
      return false;
    }
  }
  if (!MakeSide(client_ns_, kClientIp, &client_tun_, error) ||
      !MakeSide(server_ns_, kServerIp, &server_tun_, error)) {
    Stop();
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    *error = "eventfd failed";
    Stop();
    return false;
  }
  // The thread starts only once both TUN descriptors and the eventfd are valid, because Relay
  // reads them without checks.
  relay_ = std::thread([this] { Relay(); });
  return true;
}

void ImpairedPath::Stop() {
  // joinable is true only after a successful Start, so a second Stop, or a Stop after a failed
  // Start, never writes to a closed eventfd.
  if (relay_.joinable()) {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) != sizeof(one))
      perror("eventfd write");
    relay_.join();
  }
  // Each descriptor is reset to -1, so the destructor's Stop after an explicit one closes nothing
  // twice.
  for (int* fd : {&client_tun_, &server_tun_, &stop_fd_}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  DeleteNetNamespace(client_ns_);
  DeleteNetNamespace(server_ns_);
}

void ImpairedPath::Set(int delay_ms, double loss) {
  delay_ms_ = delay_ms;
  // For example, a loss of 0.05 gives 50000; the relay drops a packet when its draw in 0..999999
  // falls below this, so 0 drops none and 1.0 drops all.
  loss_per_million_ = static_cast<uint32_t>(loss * 1000000);
}

void ImpairedPath::SetSeed(uint64_t seed) {
  // The seed is written before the flag is raised. The relay clears the flag and then loads the
  // seed, so it always reseeds with this seed or a later one.
  seed_ = seed;
  reseed_ = true;
}

bool ImpairedPath::RunInClient(const std::function<void()>& body) {
  return RunInNetNamespace(client_ns_, body);
}

bool ImpairedPath::RunInServer(const std::function<void()>& body) {
  return RunInNetNamespace(server_ns_, body);
}

bool ImpairedPath::MakeSide(const std::string& ns,
                            const char* address,
                            int* tun_fd,
                            std::string* error) {
  // Without IPv6 the devices send nothing of their own (solicitations, reports), so the
  // path carries only what the sockets send, and the loss draws only for that.
  if (!SetNetSetting(ns, "ipv6/conf/default/disable_ipv6", "1")) {
    *error = "cannot turn IPv6 off in " + ns;
    return false;
  }
  // The device is made inside the namespace; its descriptor then works from anywhere.
  const bool entered = RunInNetNamespace(ns, [&] {
    // Non-blocking, so that the relay's drain loop ends when read fails with no packet left
    // instead of blocking.
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // IFF_NO_PI makes reads and writes carry bare IP packets, so a packet read from one device can
    // be written unchanged to the other.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return;
    }
    *tun_fd = fd;
  });
  // tun_fd must arrive as -1, so a value still at -1 here means the lambda gave up.
  if (!entered || *tun_fd < 0) {
    *error = "cannot make a TUN device in " + ns;
    return false;
  }
  const std::string ip = "ip -n " + ns + " ";
  std::string output;
  if (!RunCommand(ip + "addr add " + std::string(address) + "/24 dev " + kTunName, &output) ||
      !RunCommand(ip + "link set " + kTunName + " up", &output)) {
    *error = "cannot configure " + std::string(kTunName) + " in " + ns + ": " + output;
    return false;
  }
  return true;
}

void ImpairedPath::Relay() {
  // The generator starts from the current seed; a later SetSeed reseeds it before the next packet.
  std::mt19937_64 random(seed_.load());
  std::uniform_int_distribution<uint32_t> per_million(0, 999999);
  // Index 0 holds what goes from the client to the server, 1 the way back. The delay is
  // the same for every packet of a direction, so each queue stays in arrival order.
  std::deque<Held> held[2];
  const int from[2] = {client_tun_, server_tun_};
  const int to[2] = {server_tun_, client_tun_};
  std::vector<char> buffer(kMaxPacket);

  for (;;) {
    const int64_t now = NowNanos();
    for (int dir = 0; dir < 2; dir++) {
      while (!held[dir].empty() && held[dir].front().due_ns <= now) {
        const std::vector<char>& bytes = held[dir].front().bytes;
        // A full device queue drops the packet, as a congested link would.
        if (write(to[dir], bytes.data(), bytes.size()) > 0)
          forwarded_++;
        held[dir].pop_front();
      }
    }
    // A value of -1 means nothing is held, so ppoll waits with no timeout. Otherwise the earliest
    // due time wins: items due in 3 ms and 1 ms give 1 ms, and an item already due gives 0.
    int64_t wait_ns = -1;
    for (int dir = 0; dir < 2; dir++) {
      if (!held[dir].empty()) {
        const int64_t left = held[dir].front().due_ns - now;
        if (wait_ns < 0 || left < wait_ns)
          wait_ns = left < 0 ? 0 : left;
      }
    }
    pollfd fds[3] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The wait is split into seconds and nanoseconds, for example 2500000000 ns becomes {2,
    // 500000000}.
    timespec timeout = {static_cast<time_t>(wait_ns / 1000000000),
                        static_cast<long>(wait_ns % 1000000000)};
    const int ready = ppoll(fds, 3, wait_ns < 0 ? nullptr : &timeout, nullptr);
    if (ready < 0 && errno != EINTR)
      return;
    // The stop signal is checked before any reads, so packets still held are abandoned.
    if (fds[2].revents & POLLIN)
      return;
    for (int dir = 0; dir < 2; dir++) {
      if (!(fds[dir].revents & POLLIN))
        continue;
      // The loop drains the device until a read returns no packet, since ppoll reports readiness
      // only once.
      for (;;) {
        const ssize_t n = read(from[dir], buffer.data(), buffer.size());
        if (n <= 0)
          break;
        if (reseed_.exchange(false))
          random.seed(seed_.load());
        // Every packet costs exactly one draw, so a given seed yields the same sequence of drop
        // decisions.
        if (per_million(random) < loss_per_million_.load()) {
          dropped_++;
          continue;
        }
        // The delay is read per packet, so a Set takes effect from the next packet read.
        held[dir].push_back(Held{NowNanos() + int64_t{delay_ms_.load()} * 1000000,
                                 std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
    }
  }
}

}  // namespace zek_test
