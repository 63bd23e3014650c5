// ctest-labels: threading
#include "src/lingering_ends.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/asyncudpsocket.h"
#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/thread.h"
#include "rtc_base/timeutils.h"
#include "src/kcp/zek_ikcp.h"
#include "src/kcp/zek_kcp_client.h"
#include "tests/support/run_on.h"
#include "tests/support/wait.h"

namespace {

using rtc::PhysicalSocketServer;
using tavix::im::LingeringEnds;
using tavix::im::ZekKcpClient;
using zek_test::RunOn;

// A server that reads and never answers: nothing the sessions send is acknowledged.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0)
      close(fd_);
  }

  rtc::SocketAddress address() const { return rtc::SocketAddress("127.0.0.1", port_); }
  // Datagrams that came from `port` so far.
  int DatagramsFrom(uint16_t port) {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    while (recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                    &size) >= 0) {
      ++counts_[ntohs(from.sin_port)];
      size = sizeof(from);
    }
    return counts_[port];
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::map<uint16_t, int> counts_;
};

// Some socket on this machine is bound to UDP `port` of 127.0.0.1.
bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    if (!(fields >> slot >> local))
      continue;
    const size_t colon = local.rfind(':');
    if (colon != std::string::npos && strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
      return true;
  }
  return false;
}

class LingeringEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = rtc::Thread::CreateWithSocketServer();
    lingering_.reset(
        new LingeringEnds(static_cast<PhysicalSocketServer*>(worker_->socketserver())));
    ASSERT_TRUE(worker_->Start(nullptr));
  }
  void TearDown() override {
    // The sessions' sockets belong to the worker's socket server.
    RunOn(worker_.get(), [&] { lingering_.reset(); });
    worker_->Stop();
  }

  // Hands over a session whose socket has sent nothing yet, with `texts` messages of
  // `size` bytes queued; returns the session's local port.
  uint16_t Adopt(unsigned int conv, int texts, size_t size = 10) {
    uint16_t port = 0;
    RunOn(worker_.get(), [&] {
      rtc::AsyncSocket* socket = worker_->socketserver()->CreateAsyncSocket(AF_INET, SOCK_DGRAM);
      std::unique_ptr<rtc::AsyncUDPSocket> udp(
          rtc::AsyncUDPSocket::Create(socket, rtc::SocketAddress("127.0.0.1", 0)));
      ASSERT_TRUE(udp);
      port = udp->GetLocalAddress().port();
      std::unique_ptr<ZekKcpClient> client(new ZekKcpClient(conv, 0x0A0B));
      const std::string text(size, 't');
      for (int i = 0; i < texts; ++i)
        ASSERT_TRUE(client->UserInputDataToKcp(text.data(), static_cast<int>(text.size())));
      lingering_->AdoptKcp(std::move(udp), std::move(client), peer_.address());
    });
    return port;
  }
  size_t Lingering() {
    size_t count = 0;
    RunOn(worker_.get(), [&] { count = lingering_->size(); });
    return count;
  }
  size_t Held() {
    size_t held = 0;
    RunOn(worker_.get(), [&] { held = lingering_->held_bytes(); });
    return held;
  }

  SilentPeer peer_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<LingeringEnds> lingering_;
};

// A session with nothing unacknowledged does not linger; one with texts keeps sending
// them again while it waits for the acknowledgements; past the limit, the oldest closes
// at once.
TEST_F(LingeringEndsTest, LingersOnlyWithTextsUnacknowledgedAndPastTheLimitTheOldestGoes) {
  const uint16_t idle = Adopt(1, 0);
  EXPECT_EQ(0u, Lingering());
  EXPECT_FALSE(UdpPortBound(idle));

  std::vector<uint16_t> ports;
  for (size_t i = 0; i < PhysicalSocketServer::kMaxLingering; ++i)
    ports.push_back(Adopt(static_cast<unsigned int>(i + 2), 1));
  EXPECT_EQ(PhysicalSocketServer::kMaxLingering, Lingering());
  EXPECT_TRUE(zek_test::WaitUntil([&] { return peer_.DatagramsFrom(ports.back()) >= 2; }))
      << "no retransmission while lingering";
  EXPECT_TRUE(UdpPortBound(ports.front()));

  const uint16_t newest = Adopt(1000, 1);
  EXPECT_EQ(PhysicalSocketServer::kMaxLingering, Lingering());
  EXPECT_FALSE(UdpPortBound(ports.front())) << "the oldest still lingers";
  EXPECT_TRUE(UdpPortBound(ports[1]));
  EXPECT_TRUE(UdpPortBound(newest));
}

// A session the server does not answer sends its texts again on its own timers, well
// before the idle bound: nothing the server sends drives it.
TEST_F(LingeringEndsTest, RetransmitsOnItsOwnTimers) {
  const uint16_t port = Adopt(1, 1);
  EXPECT_TRUE(
      zek_test::WaitUntil([&] { return peer_.DatagramsFrom(port) >= 3; },
                          std::chrono::milliseconds(PhysicalSocketServer::kLingerIdleMs / 2)));
  EXPECT_EQ(1u, Lingering());
}

// An ended session tries again once every retransmission time-out instead of waiting
// longer each time, and counts its server as gone only after many of them unanswered:
// a lossy link leaves whole seconds between answers.
TEST_F(LingeringEndsTest, RetransmitsEveryTimeOutAndWaitsManyOfThemForAnAnswer) {
  // An engine that has measured no round trip waits its default rto.
  const int64_t idle_ms = LingeringEnds::kKcpIdleRetransmissions * int64_t{kKcpRtoDefault};
  ASSERT_GT(idle_ms, PhysicalSocketServer::kLingerIdleMs);
  const int64_t start_ms = rtc::SystemTimeMillis();
  const uint16_t port = Adopt(1, 1);
  // Backing off by half each time would send 5 times in the idle bound's 2 s.
  EXPECT_TRUE(zek_test::WaitUntil([&] { return peer_.DatagramsFrom(port) >= 8; },
                                  std::chrono::milliseconds(PhysicalSocketServer::kLingerIdleMs)));
  EXPECT_TRUE(zek_test::WaitUntil([&] { return Lingering() == 0; },
                                  std::chrono::milliseconds(2 * idle_ms)));
  EXPECT_GE(rtc::SystemTimeMillis() - start_ms, idle_ms);
  EXPECT_GE(peer_.DatagramsFrom(port), LingeringEnds::kKcpIdleRetransmissions);
}

// What the ended sessions hold between them is bounded too: past it the oldest goes,
// while the newest stays whatever it holds.
TEST_F(LingeringEndsTest, PastTheMemoryBoundTheOldestGoes) {
  // Each text a segment of its own; a little over half the bound a session.
  const size_t segment = 1300;
  const int texts = static_cast<int>(LingeringEnds::kMaxBytes / 2 / segment) + 100;
  const uint16_t first = Adopt(1, texts, segment);
  const size_t one = Held();
  EXPECT_GT(one, LingeringEnds::kMaxBytes / 2);
  EXPECT_LE(one, LingeringEnds::kMaxBytes);
  const uint16_t second = Adopt(2, texts, segment);
  EXPECT_EQ(1u, Lingering());
  EXPECT_EQ(one, Held());
  EXPECT_FALSE(UdpPortBound(first)) << "the oldest still lingers";
  EXPECT_TRUE(UdpPortBound(second));
  // Alone, even a session past the bound stays.
  Adopt(3, 2 * texts, segment);
  EXPECT_EQ(1u, Lingering());
  EXPECT_GT(Held(), LingeringEnds::kMaxBytes);
  EXPECT_FALSE(UdpPortBound(second));
}

// The shut-down's last word: against a server that never acknowledges, Finish gives the
// sessions their last bound, one for all of them, and closes them all.
TEST_F(LingeringEndsTest, FinishClosesEverySessionAfterTheLastBound) {
  constexpr unsigned int kSessions = 8;
  std::vector<uint16_t> ports;
  for (unsigned int conv = 1; conv <= kSessions; ++conv)
    ports.push_back(Adopt(conv, 5));
  ASSERT_EQ(kSessions, Lingering());
  // The bound runs on the platform clock; so does the measure.
  const int64_t start_ms = rtc::SystemTimeMillis();
  RunOn(worker_.get(), [&] { lingering_->Finish(); });
  const int64_t took_ms = rtc::SystemTimeMillis() - start_ms;
  EXPECT_GE(took_ms, PhysicalSocketServer::kFinalLingerMs);
  // A bound for each would take kSessions of them: half of that is a margin that no load
  // of the machine, under no sanitizer, takes from one bound.
  EXPECT_LT(took_ms, PhysicalSocketServer::kFinalLingerMs * kSessions / 2);
  EXPECT_EQ(0u, Lingering());
  for (uint16_t port : ports)
    EXPECT_FALSE(UdpPortBound(port));
}

}  // namespace
