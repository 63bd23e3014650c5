/*
 * Runs a KCP echo service on one loopback UDP socket, served by a thread that Start launches and
 * Stop joins. Run polls the socket, hands each datagram to HandleDatagram, then ticks every
 * session's engine and ends those silent past kIdleMs. A datagram is either a segment of a known
 * conversation, which goes to that session's engine and is drained by Pump, or a login, which
 * makes a fresh session and is answered with its conversation id. Pump sends each text message
 * back. Engines write through the static Output callback, which finds its session through the
 * engine's user pointer and sends with SendTo.
 */
#include "tests/support/kcp_echo_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtc_base/timeutils.h"
#include "src/utilities/message.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/kcp_wire.h"

namespace zek_test {

namespace {

// Compared byte for byte against the start of any datagram that is not a segment of a live
// conversation; a match is taken as a login.
constexpr char kLoginHead[kLoginHeaderSize] = {'\x63', '\xA9', 2, 1, 0, 0, 0, 0};
// The longest poll wait, and so the longest gap between engine ticks when nothing arrives.
constexpr int kTickMs = 10;
// Datagrams taken from the socket before the engines get their tick again.
constexpr int kReadBurst = 256;

}  // namespace

// 65536 bytes hold any UDP datagram whole, so recvfrom never cuts one short.
KcpEchoServer::KcpEchoServer(uint16_t port) : requested_port_(port), buffer_(65536) {}

KcpEchoServer::~KcpEchoServer() {
  Stop();
}

// Refuses a second start while a socket is open or a thread is still joinable; Stop resets both,
// so the server can start again. Binding port 0 lets the kernel choose, and getsockname reads the
// port actually bound into port_ before the thread starts.
bool KcpEchoServer::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 || thread_.joinable()) {
    last_error_ = "already started";
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    last_error_ = "cannot open a UDP socket, errno " + std::to_string(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(requested_port_);
  socklen_t len = sizeof(addr);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    last_error_ = "cannot bind 127.0.0.1:" + std::to_string(requested_port_) + ", errno " +
                  std::to_string(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // Cleared before the thread starts, so a Start after Stop does not end the new loop at once.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// A second call finds no joinable thread and no open socket and does nothing more. The thread is
// joined before the lock is taken, since Run takes mutex_ on each pass and sessions may only be
// ended once no other code uses their engines.
void KcpEchoServer::Stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  while (!sessions_.empty())
    EndSession(sessions_.begin()->first);
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

void KcpEchoServer::Run() {
  while (!stop_) {
    pollfd pfd = {fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, kTickMs);
    // The lock is taken only after poll returns, so the snapshot methods are not blocked during
    // the wait.
    std::lock_guard<std::mutex> lock(mutex_);
    // At most kReadBurst datagrams per pass, so a flood cannot keep engines from their tick; any
    // left over are read on the next pass, where poll returns at once.
    for (int i = 0; ready > 0 && i < kReadBurst; i++) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          last_error_ = "recvfrom failed, errno " + std::to_string(errno);
        break;
      }
      HandleDatagram(buffer_.data(), static_cast<size_t>(n), from);
    }
    const int64_t now = rtc::SystemTimeMillis();
    std::vector<uint32_t> idle;
    // Idle ids are gathered first and ended after the loop, because EndSession erases from
    // sessions_ and would invalidate the loop's iterator.
    for (auto& entry : sessions_) {
      if (now - entry.second->last_heard_ms > kIdleMs)
        idle.push_back(entry.first);
      else
        ikcp_update(entry.second->kcp, ServerNow32());
    }
    for (uint32_t conv : idle)
      EndSession(conv);
  }
}

void KcpEchoServer::HandleDatagram(const char* data, size_t size, const sockaddr_in& from) {
  // A segment of a running conversation is KCP even should it look like a login.
  if (size >= kKcpHeaderSize && ReadBe16(data) == kTag) {
    // The first two bytes must read as kTag and the next four as a live conversation id, and the
    // sender must match the address that logged in for it; a right id from another address falls
    // through to the login check.
    const auto found = sessions_.find(ReadBe32(data + 2));
    if (found != sessions_.end() && SameAddress(found->second->client, from)) {
      Session* session = found->second.get();
      session->last_heard_ms = rtc::SystemTimeMillis();
      ikcp_input(session->kcp, data, static_cast<long>(size));
      Pump(session);
      return;
    }
  }
  // Only the first kLoginHeaderSize bytes are checked; whatever follows them is ignored.
  if (size >= kLoginHeaderSize && memcmp(data, kLoginHead, kLoginHeaderSize) == 0)
    HandleLogin(from);
  // Anything else (a segment of an ended session, a stranger's datagram) is dropped.
}

void KcpEchoServer::HandleLogin(const sockaddr_in& from) {
  // The client that logs in again has given up its old session.
  std::vector<uint32_t> given_up;
  for (const auto& entry : sessions_) {
    if (SameAddress(entry.second->client, from))
      given_up.push_back(entry.first);
  }
  for (uint32_t conv : given_up)
    EndSession(conv);

  // Each login its own conversation, so that no two clients' segments can mix.
  uint32_t conv = next_conv_;
  // Ids count up from next_conv_, skipping 0 and any id still in use; with next_conv_ 1 and
  // conversation 1 still live, the login gets 2 and next_conv_ becomes 3.
  while (conv == 0 || sessions_.count(conv) != 0)
    ++conv;
  next_conv_ = conv + 1;

  auto session = std::make_unique<Session>();
  session->server = this;
  session->client = from;
  session->conv = conv;
  session->last_heard_ms = rtc::SystemTimeMillis();
  // The engine's user pointer is the Session itself, which keeps its address when its unique_ptr
  // moves into sessions_, so Output reaches it for the session's whole life.
  session->kcp = ikcp_create(conv, kTag, session.get());
  // On failure nothing is answered and no session is kept; the client's old sessions have already
  // ended.
  if (!session->kcp) {
    last_error_ = "cannot create a KCP engine";
    return;
  }
  session->kcp->output = &KcpEchoServer::Output;
  // The client's own settings: no delay, fast resend, no congestion window.
  ikcp_nodelay(session->kcp, 1, 2, 1, 1);
  ikcp_update(session->kcp, ServerNow32());

  mavel::msg_packet_out reply;
  // Tag, a zero code, the conversation id and the text "ok", in the order KcpTestServer writes an
  // accepted login's reply.
  reply << kTag << 0u << conv << "ok";
  SendTo(reply.GetData(), static_cast<size_t>(reply.GetSize()), from);
  // convs_ keeps every id handed out, including those of sessions ended since.
  convs_.push_back(conv);
  sessions_[conv] = std::move(session);
}

// Drains every complete message from the engine; message_ only grows, to the largest message seen.
void KcpEchoServer::Pump(Session* session) {
  ikcp_update(session->kcp, ServerNow32());
  for (;;) {
    const int size = ikcp_peeksize(session->kcp);
    if (size < 0)
      break;
    if (message_.size() < static_cast<size_t>(size))
      message_.resize(static_cast<size_t>(size));
    const int got = ikcp_recv(session->kcp, message_.data(), static_cast<int>(message_.size()));
    if (got < 0)
      break;
    mavel::msg_packet_in in(message_.data(), got);
    unsigned char type = 0;
    std::string text;
    in >> type >> text;
    // Keep-alives and other messages need no answer beyond the engine's acknowledgement.
    if (in.Failed() || type != kKcpMsgText)
      continue;
    // The echo is queued into the engine; one that cannot be written or queued is skipped and not
    // counted in echoes_.
    mavel::msg_packet_out echo;
    echo << kKcpMsgText << text;
    if (!echo.Failed() && ikcp_send(session->kcp, echo.GetData(), echo.GetSize()) >= 0)
      ++echoes_;
  }
  // Acknowledgements and echoes go out now rather than at the next tick.
  ikcp_flush(session->kcp);
}

// An id with no session is ignored, so ending one twice does no harm.
void KcpEchoServer::EndSession(uint32_t conv) {
  const auto found = sessions_.find(conv);
  if (found == sessions_.end())
    return;
  ikcp_release(found->second->kcp);
  sessions_.erase(found);
}

// Called by an engine whenever it has a segment to send; it returns 0 whatever happens, so a
// failed send shows only in last_error_.
int KcpEchoServer::Output(const char* data, int length, IKCPCB* /*kcp*/, void* user) {
  auto* session = static_cast<Session*>(user);
  session->server->SendTo(data, static_cast<size_t>(length), session->client);
  return 0;
}

// EAGAIN and EWOULDBLOCK from a full socket buffer, and ECONNREFUSED, which a UDP socket can
// report once a client's port has closed, are not recorded; the datagram is simply lost.
void KcpEchoServer::SendTo(const char* data, size_t size, const sockaddr_in& to) {
  if (sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) <
          0 &&
      errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED)
    last_error_ = "sendto failed, errno " + std::to_string(errno);
}

// The snapshot accessors take mutex_ so they can be called from any thread while Run works.
size_t KcpEchoServer::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::vector<uint32_t> KcpEchoServer::convs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return convs_;
}

size_t KcpEchoServer::echoes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return echoes_;
}

std::string KcpEchoServer::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

}  // namespace zek_test
