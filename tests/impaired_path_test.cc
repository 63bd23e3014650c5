// The impaired path between two network namespaces: its delay, and its loss drawn from a
// seed of the test's choosing.

#include "tests/support/impaired_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

#include "tests/support/wait.h"

namespace zek_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 40000;

// A UDP socket of the server's namespace bound to kPort, with reads that give up after
// `timeout_ms`; -1 when it cannot be made.
int ServerSocket(ImpairedPath* path, int timeout_ms) {
  int fd = -1;
  path->RunInServer([&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Ipv4SockAddr(ImpairedPath::kServerIp, kPort);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd >= 0) {
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  return fd;
}

int ClientSocket(ImpairedPath* path) {
  int fd = -1;
  path->RunInClient([&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  return fd;
}

bool SendTo(int fd, const std::string& bytes) {
  const sockaddr_in to = Ipv4SockAddr(ImpairedPath::kServerIp, kPort);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

// Sends datagrams 0..count-1 through a path that loses half of them, seeded with
// `seed`, and returns the numbers that arrived. The last one is sent once the loss is
// off, so that its arrival says the rest have come or are lost.
std::set<int> Arrivals(uint64_t seed, int count) {
  ImpairedPath path;
  std::string error;
  if (!path.Start(&error)) {
    ADD_FAILURE() << error;
    return {};
  }
  const int server = ServerSocket(&path, 5000);
  const int client = ClientSocket(&path);
  EXPECT_GE(server, 0);
  EXPECT_GE(client, 0);
  path.SetSeed(seed);
  path.Set(0, 0.5);
  for (int i = 0; i < count - 1; i++)
    EXPECT_TRUE(SendTo(client, std::to_string(i)));
  // Every draw is made before the loss goes off.
  EXPECT_TRUE(WaitUntil([&] { return path.forwarded() + path.dropped() >= count - 1u; }));
  EXPECT_EQ(count - 1u, path.forwarded() + path.dropped()) << "packets of others on the path";
  path.Set(0, 0);
  EXPECT_TRUE(SendTo(client, std::to_string(count - 1)));
  std::set<int> arrived;
  char buffer[64];
  for (;;) {
    const ssize_t n = recv(server, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    const int number = std::stoi(std::string(buffer, static_cast<size_t>(n)));
    arrived.insert(number);
    if (number == count - 1)
      break;
  }
  EXPECT_EQ(1u, arrived.count(count - 1)) << "the last datagram did not come";
  close(server);
  close(client);
  return arrived;
}

class ImpairedPathTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the impaired path needs root (network namespaces and TUN devices)";
  }
};

// A datagram takes the delay that was set, and the loss stays off until set.
TEST_F(ImpairedPathTest, DelaysEveryPacket) {
  constexpr int kDelayMs = 100;
  ImpairedPath path;
  std::string error;
  ASSERT_TRUE(path.Start(&error)) << error;
  const int server = ServerSocket(&path, 5000);
  const int client = ClientSocket(&path);
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  path.Set(kDelayMs, 0);
  for (int i = 0; i < 3; i++) {
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(SendTo(client, "ping"));
    char buffer[16];
    ASSERT_EQ(4, recv(server, buffer, sizeof(buffer), 0));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kDelayMs));
  }
  EXPECT_EQ(0u, path.dropped());
  close(server);
  close(client);
}

// The same seed loses the same datagrams, another seed others.
TEST_F(ImpairedPathTest, SeedChoosesTheLostPackets) {
  constexpr int kCount = 101;
  const std::set<int> first = Arrivals(7, kCount);
  const std::set<int> again = Arrivals(7, kCount);
  const std::set<int> other = Arrivals(8, kCount);
  // Half of 100 datagrams, give or take what the draws allow.
  EXPECT_GT(first.size(), 20u);
  EXPECT_LT(first.size(), 80u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

// Paths in one process at once are worlds of their own, though their addresses are
// the same.
TEST_F(ImpairedPathTest, PathsAtOnceDoNotMeet) {
  ImpairedPath one;
  ImpairedPath two;
  std::string error;
  ASSERT_TRUE(one.Start(&error)) << error;
  ASSERT_TRUE(two.Start(&error)) << error;
  const int server_one = ServerSocket(&one, 5000);
  const int server_two = ServerSocket(&two, 5000);
  const int client_one = ClientSocket(&one);
  ASSERT_GE(server_one, 0);
  ASSERT_GE(server_two, 0);
  ASSERT_GE(client_one, 0);
  ASSERT_TRUE(SendTo(client_one, "one"));
  char buffer[16];
  EXPECT_EQ(3, recv(server_one, buffer, sizeof(buffer), 0));
  // Were the paths one, the datagram would have come to both sockets by now: the
  // relay has put it on the server's device.
  EXPECT_EQ(-1, recv(server_two, buffer, sizeof(buffer), MSG_DONTWAIT));
  EXPECT_EQ(0u, two.forwarded());
  close(server_one);
  close(server_two);
  close(client_one);
}

}  // namespace
}  // namespace zek_test
