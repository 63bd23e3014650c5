// ctest-labels: slow
// The shaped link between a client and a server through a router: its rate holds a bulk
// sender back, and its queue drops what overflows, so that the sender's TCP retransmits.

#include "tests/support/shaped_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

namespace zek_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40000;

struct Case {
  const char* name;
  LinkDirection direction;  // the one shaped, and the way the bytes go
  int kbit;
  int mtu;
  size_t bytes;
};

class ShapedLinkTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the shaped link needs root (network namespaces, veth, tc)";
  }
};

// A bulk transfer the way the link is shaped takes about as long as the rate says (a
// lower bound only, well below it: what fits the bucket and the queue passes at once),
// and overflows the router's queue: the sender's TCP has retransmitted what the router
// dropped.
TEST_P(ShapedLinkTest, BulkSenderMeetsTheRateAndRealLoss) {
  const Case& c = GetParam();
  const bool up = c.direction == LinkDirection::kUplink;
  ShapedLinkOptions options;
  (up ? options.uplink_kbit : options.downlink_kbit) = c.kbit;
  options.mtu = c.mtu;
  ShapedLink link;
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  const char* receiver_ip = up ? ShapedLink::kServerIp : ShapedLink::kClientIp;
  auto in_receiver = [&](const std::function<void()>& body) {
    return up ? link.RunInServer(body) : link.RunInClient(body);
  };
  auto in_sender = [&](const std::function<void()>& body) {
    return up ? link.RunInClient(body) : link.RunInServer(body);
  };

  int listener = -1;
  ASSERT_TRUE(in_receiver([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Ipv4SockAddr(receiver_ip, kPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0) {
      close(listener);
      listener = -1;
    }
  }));
  ASSERT_GE(listener, 0);
  int sender = -1;
  ASSERT_TRUE(in_sender([&] { sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(sender, 0);
  const sockaddr_in to = Ipv4SockAddr(receiver_ip, kPort);
  ASSERT_EQ(0, connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));

  size_t received = 0;
  Clock::time_point last_byte;
  std::thread reader([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
      return;
    // However slow the machine, the transfer ends or the reader gives up.
    timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      received += static_cast<size_t>(n);
      last_byte = Clock::now();
    }
    close(fd);
  });
  const Clock::time_point start = Clock::now();
  const std::string bytes(c.bytes, 'x');
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
            send(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  shutdown(sender, SHUT_WR);
  reader.join();
  ASSERT_EQ(c.bytes, received);

  const double seconds = std::chrono::duration<double>(last_byte - start).count();
  const double rate_seconds = static_cast<double>(c.bytes) * 8 / (c.kbit * 1000.0);
  // What the bucket and queue let through at once is at most a fifth of the bytes here.
  EXPECT_GE(seconds, rate_seconds * 0.6)
      << c.bytes << " bytes at " << c.kbit << " kbit/s take " << rate_seconds << " s";
  tcp_info info = {};
  socklen_t size = sizeof(info);
  ASSERT_EQ(0, getsockopt(sender, IPPROTO_TCP, TCP_INFO, &info, &size));
  EXPECT_GT(info.tcpi_total_retrans, 0u);
  // The MTU holds on every device: the sender's segments are as large as it allows.
  EXPECT_GE(info.tcpi_snd_mss, std::min(c.mtu, 65535) - 100u);
  EXPECT_GT(link.QueueDrops(c.direction), 0);
  EXPECT_EQ(-1, link.QueueDrops(up ? LinkDirection::kDownlink : LinkDirection::kUplink));
  printf("%s: %zu bytes in %.2f s (%.1f kB/s), %u retransmissions, %lld drops at the router\n",
         c.name, c.bytes, seconds, static_cast<double>(c.bytes) / seconds / 1000,
         info.tcpi_total_retrans, static_cast<long long>(link.QueueDrops(c.direction)));
  close(sender);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Ways,
    ShapedLinkTest,
    testing::Values(Case{"Uplink", LinkDirection::kUplink, 128, 1500, 64 * 1024},
                    Case{"Downlink", LinkDirection::kDownlink, 128, 1500, 64 * 1024},
                    // Loopback's MTU, taken as the veth's largest; a fast enough rate
                    // that the bucket and queue of two 64 KB packets are a fifth.
                    Case{"LoopbackMtu", LinkDirection::kUplink, 4096, 65536, 2560 * 1024}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zek_test
