// The test servers in a process of their own: started, reached on their ports, asked
// what they saw, and stopped at the end of their input.

#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_limit.h"
#include "tests/support/kcp_raw_client.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace zek_test {
namespace {

// A TCP connection to 127.0.0.1:`port`, with reads that give up after 5 s; -1 when it
// is refused.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = LoopbackSockAddr(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until `marker` has come; false at the end of the stream or after the timeout.
bool ReadUntil(int fd, const std::string& marker, std::string* got) {
  char buffer[4096];
  while (got->find(marker) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string Upgrade() {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string ClientFrame(int opcode, const std::string& payload) {
  WsFrameToSend frame;
  frame.opcode = opcode;
  frame.payload = payload;
  frame.mask = true;
  return EncodeWsFrame(frame);
}

// Logs in over a fresh connection; -1 when the server did not answer the login.
int LogIn(uint16_t port) {
  const int fd = Connect(port);
  std::string got;
  if (fd < 0 || !SendAll(fd, Upgrade()) || !ReadUntil(fd, "\r\n\r\n", &got) ||
      !SendAll(fd, ClientFrame(kWsOpText, R"({"login":1})")) || !ReadUntil(fd, kWsLoginOk, &got)) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// The peer takes connections on the port it printed, and stops with 0 at the end of
// its input.
TEST(PeerProcessTest, AcceptsOnItsPort) {
  PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start({"--ws"}, &error)) << error;
  ASSERT_NE(0, peer.port());
  EXPECT_EQ(peer.port(), peer.ws_port());
  const int fd = Connect(peer.port());
  ASSERT_GE(fd, 0);
  PeerStats stats;
  EXPECT_TRUE(WaitUntil([&] { return peer.Stats(&stats) && stats.ws_connections == 1; }));
  close(fd);
  EXPECT_EQ(0, peer.Stop());
  EXPECT_EQ(0, peer.port());
}

// A silent server keeps every connection that sent its close, and counts the logins,
// texts and close frames.
TEST(PeerProcessTest, SilentCloseServerHoldsEveryConnection) {
  constexpr size_t kConnections = 20;
  PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start({"--ws", "--kcp", "--silent-close"}, &error)) << error;
  ASSERT_NE(0, peer.ws_port());
  ASSERT_NE(0, peer.kcp_port());
  std::vector<int> fds;
  for (size_t i = 0; i < kConnections; i++) {
    const int fd = LogIn(peer.ws_port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, ClientFrame(kWsOpText, "text " + std::to_string(i))));
    ASSERT_TRUE(SendAll(fd, ClientFrame(kWsOpClose, WsClosePayload(1000, ""))));
  }
  PeerStats stats;
  ASSERT_TRUE(
      WaitUntil([&] { return peer.Stats(&stats) && stats.ws_close_frames == kConnections; }));
  EXPECT_EQ(kConnections, stats.ws_connections);
  EXPECT_EQ(kConnections, stats.ws_open);
  EXPECT_EQ(kConnections, stats.ws_logins);
  EXPECT_EQ(kConnections, stats.ws_texts);
  EXPECT_EQ(0u, stats.ws_peer_closes);
  EXPECT_EQ(0u, stats.kcp_logins);
  EXPECT_EQ(0u, stats.failures);
  std::vector<std::string> texts;
  ASSERT_TRUE(peer.WsTexts(&texts));
  ASSERT_EQ(kConnections, texts.size());
  EXPECT_EQ("text 0", texts[0]);
  // The server answers a frame before it records it: had it answered the close, the
  // answer would be here now, behind the echo (LogIn read up to the login's answer).
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fds[0], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(-1, n) << "the connection ended";
  std::vector<int> opcodes;
  WsFrame frame;
  size_t used = 0;
  for (size_t at = 0;
       DecodeWsFrame(got.data() + at, got.size() - at, &frame, &used) == WsDecode::kFrame;
       at += used)
    opcodes.push_back(frame.opcode);
  EXPECT_EQ(std::vector<int>{kWsOpText}, opcodes);
  for (int fd : fds)
    close(fd);
  EXPECT_TRUE(
      WaitUntil([&] { return peer.Stats(&stats) && stats.ws_peer_closes == kConnections; }));
  EXPECT_EQ(0, peer.Stop());
}

// The KCP server takes one session after another, each from a client of its own, and
// counts their logins and texts.
TEST(PeerProcessTest, KcpServerTakesSessionsOneAfterAnother) {
  constexpr size_t kSessions = 5;
  PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start({"--kcp"}, &error)) << error;
  ASSERT_EQ(peer.kcp_port(), peer.port());
  for (size_t i = 0; i < kSessions; i++) {
    KcpRawClient client(peer.kcp_port());
    client.Send(KcpLoginDatagram());
    std::string reply;
    ASSERT_TRUE(client.Receive(&reply)) << "session " << i;
    // The server's reply: the tag and conversation of every session.
    client.StartKcp(0x01020304, 0x0A0B);
    client.SendMessage(KcpTextMessage("text " + std::to_string(i)));
    ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == 1; }))
        << "no echo in session " << i;
  }
  PeerStats stats;
  ASSERT_TRUE(peer.Stats(&stats));
  EXPECT_EQ(kSessions, stats.kcp_logins);
  EXPECT_EQ(kSessions, stats.kcp_texts);
  EXPECT_EQ(0u, stats.failures);
  std::vector<std::string> texts;
  ASSERT_TRUE(peer.KcpTexts(&texts));
  EXPECT_EQ((std::vector<std::string>{"text 0", "text 1", "text 2", "text 3", "text 4"}), texts);
  EXPECT_EQ(0, peer.Stop());
}

// A peer started by a test that has lowered its limit takes its own limit back, and holds
// none of the test's descriptors, not even those that would pass to a child.
TEST(PeerProcessTest, HoldsNothingOfTheTest) {
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  int inherited[2];
  // Not closed on exec, so a child that keeps the parent's descriptors keeps both ends.
  ASSERT_EQ(0, pipe2(inherited, O_NONBLOCK));
  PeerProcess peer;
  std::string error;
  {
    ScopedFileLimit lowered(16);
    ASSERT_TRUE(lowered.ok());
    ASSERT_TRUE(peer.Start({"--wss"}, &error)) << error;
  }
  // The peer has printed its ports, so it runs its own program by now.
  close(inherited[1]);
  char byte;
  EXPECT_EQ(0, read(inherited[0], &byte, 1)) << "the peer holds the pipe's other end";
  close(inherited[0]);

  // "Max open files            1048576              1048576              files"
  std::ifstream limits("/proc/" + std::to_string(peer.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(strlen("Max open files")));
  std::string soft;
  fields >> soft;
  EXPECT_EQ(std::to_string(limit.rlim_max), soft) << line;
  EXPECT_EQ(0, peer.Stop());
}

}  // namespace
}  // namespace zek_test
