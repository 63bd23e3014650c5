/*
 * Drives the client side of the KCP login and conversation by hand on the test's own thread. Raw
 * datagrams go out through Send and come in through Receive. After StartKcp, an engine with the
 * client's settings sends through Output and is fed by PumpUntil. PumpUntil drains the socket into
 * the engine, ticks it and collects complete messages into messages_ until a condition holds or
 * time runs out.
 */
#include "tests/support/kcp_raw_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rtc_base/timeutils.h"
#include "src/utilities/message.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/loopback_socket.h"

namespace zek_test {

namespace {

// KCP keeps a 32-bit millisecond clock; the cast keeps the low bits of the system time.
uint32_t Now() {
  return static_cast<uint32_t>(rtc::SystemTimeMillis());
}

}  // namespace

const char kKcpTestNonce[] = "0f8e2d4c-1b3a-4e5f-9a7b-6c5d4e3f2a1b";

// Writes the header fields, then the strings and packet size in the order the header comment
// lists; a failed write is reported by EXPECT_FALSE without stopping the test.
std::string KcpLoginDatagram(const std::string& token) {
  mavel::msg_packet_out out;
  out << static_cast<unsigned short>(0x63A9) << static_cast<unsigned char>(2)
      << static_cast<unsigned char>(1) << 0u << "a"
      << "b"
      << "c" << token.c_str() << kKcpTestNonce << 1200u << "e";
  EXPECT_FALSE(out.Failed());
  return std::string(out.GetData(), static_cast<size_t>(out.GetSize()));
}

std::string KcpTextMessage(const std::string& text) {
  mavel::msg_packet_out out;
  out << kKcpMsgText << text;
  EXPECT_FALSE(out.Failed());
  return std::string(out.GetData(), static_cast<size_t>(out.GetSize()));
}

KcpRawClient::KcpRawClient(uint16_t server_port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  port_ = BindLoopback(fd_);
  server_ = LoopbackSockAddr(server_port);
}

KcpRawClient::~KcpRawClient() {
  if (kcp_)
    ikcp_release(kcp_);
  close(fd_);
}

// ASSERT_EQ fails the test when sendto fails or sends fewer bytes than given.
void KcpRawClient::Send(const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&server_),
                   sizeof(server_)));
}

// With wait_ms 0, poll only checks, so the call returns false at once when nothing is queued.
bool KcpRawClient::Receive(std::string* bytes, uint16_t* from_port, int wait_ms) {
  pollfd pfd = {fd_, POLLIN, 0};
  if (poll(&pfd, 1, wait_ms) <= 0)
    return false;
  char buffer[65536];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n =
      recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0)
    return false;
  bytes->assign(buffer, static_cast<size_t>(n));
  if (from_port)
    *from_port = ntohs(from.sin_port);
  return true;
}

// An engine already running is released first, so a second login's conversation replaces it.
// ASSERT_NE returns from this function on failure, leaving kcp_ null.
void KcpRawClient::StartKcp(uint32_t conv, uint16_t tag) {
  if (kcp_)
    ikcp_release(kcp_);
  kcp_ = ikcp_create(conv, tag, this);
  ASSERT_NE(nullptr, kcp_);
  kcp_->output = &KcpRawClient::Output;
  ikcp_nodelay(kcp_, 1, 2, 1, 1);
  ikcp_update(kcp_, Now());
}

// Flushing right after the update puts the segment on the wire now rather than at the engine's
// next interval.
void KcpRawClient::SendMessage(const std::string& bytes) {
  ASSERT_EQ(0, ikcp_send(kcp_, bytes.data(), static_cast<int>(bytes.size())));
  ikcp_update(kcp_, Now());
  ikcp_flush(kcp_);
}

// Each pass first reads every queued datagram without waiting, then ticks the engine and collects
// messages, so done() is tested at least once even with a zero limit. Between passes, poll waits
// up to 2 ms and wakes early when a datagram arrives.
bool KcpRawClient::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const int64_t deadline = rtc::SystemTimeMillis() + limit.count();
  for (;;) {
    std::string datagram;
    while (Receive(&datagram, nullptr, 0))
      ikcp_input(kcp_, datagram.data(), static_cast<long>(datagram.size()));
    ikcp_update(kcp_, Now());
    TakeMessages();
    if (done())
      return true;
    if (rtc::SystemTimeMillis() >= deadline)
      return false;
    pollfd pfd = {fd_, POLLIN, 0};
    poll(&pfd, 1, 2);
  }
}

// A done() that is always true stops after the first pass.
void KcpRawClient::PumpOnce() {
  PumpUntil([] { return true; });
}

int KcpRawClient::Output(const char* data, int length, IKCPCB* /*kcp*/, void* user) {
  auto* self = static_cast<KcpRawClient*>(user);
  sendto(self->fd_, data, static_cast<size_t>(length), 0,
         reinterpret_cast<sockaddr*>(&self->server_), sizeof(self->server_));
  return 0;
}

// A negative peek size means no complete message yet. Each message is taken at its exact size, and
// a recv that returns another size ends the loop.
void KcpRawClient::TakeMessages() {
  for (;;) {
    const int size = ikcp_peeksize(kcp_);
    if (size < 0)
      return;
    std::string message(static_cast<size_t>(size), '\0');
    if (ikcp_recv(kcp_, &message[0], size) != size)
      return;
    messages_.push_back(message);
  }
}

}  // namespace zek_test
