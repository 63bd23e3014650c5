// ctest-labels: threading
// The relay that puts a link's one-way delay between a client and a loopback server.

#include "tests/support/tcp_delay_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/loopback_peer.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/wait.h"

namespace zek_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until `size` bytes or the end of the stream.
std::string ReadUpTo(int fd, size_t size) {
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    const ssize_t n = recv(fd, buf, std::min(sizeof(buf), size - got.size()), 0);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Each way takes the delay, the ends of stream too, and many windows' worth of bytes
// arrive whole and in order.
TEST(TcpDelayRelayTest, DelaysEachWayInOrderWithTheEndsOfStream) {
  constexpr auto kDelay = std::chrono::milliseconds(40);
  LoopbackTcpPeer server;
  TcpDelayRelay relay(server.port(), static_cast<int>(kDelay.count()), 32 * 1024);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const sockaddr_in addr = LoopbackSockAddr(relay.port());
  ASSERT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
  ASSERT_TRUE(server.WaitForConnection());

  Clock::time_point start = Clock::now();
  ASSERT_EQ(4, send(fd, "ping", 4, MSG_NOSIGNAL));
  ASSERT_TRUE(server.WaitForReceived(4));
  EXPECT_GE(Clock::now() - start, kDelay);
  start = Clock::now();
  server.Send("pong");
  EXPECT_EQ("pong", ReadUpTo(fd, 4));
  EXPECT_GE(Clock::now() - start, kDelay);

  std::string bulk(256 * 1024, '\0');
  for (size_t i = 0; i < bulk.size(); ++i)
    bulk[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  ASSERT_EQ(static_cast<ssize_t>(bulk.size()), send(fd, bulk.data(), bulk.size(), MSG_NOSIGNAL));
  ASSERT_TRUE(server.WaitForReceived(4 + bulk.size()));
  EXPECT_EQ("ping" + bulk, server.received());

  start = Clock::now();
  ASSERT_EQ(0, shutdown(fd, SHUT_WR));
  ASSERT_TRUE(server.WaitForClientClose());
  EXPECT_GE(Clock::now() - start, kDelay);
  start = Clock::now();
  server.Shutdown();
  EXPECT_EQ("", ReadUpTo(fd, 1));
  EXPECT_GE(Clock::now() - start, kDelay);
  EXPECT_TRUE(WaitUntil([&] { return relay.open_connections() == 0; }));
  EXPECT_EQ(1u, relay.connections());
  close(fd);
}

}  // namespace
}  // namespace zek_test
