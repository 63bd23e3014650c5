/*
 * Runs a scripted single-client KCP server for tests, on a thread of its own, with injected faults
 * and logs. Run polls a main and a second UDP socket. Main-socket datagrams go to HandleDatagram,
 * at once or after a delay in held_in_; it either answers a login through ApplyReply or feeds the
 * one session's engine and drains it with Pump. The engine writes through Output, where silence
 * and drops apply, and SendTo, which may hold datagrams in held_out_. Public methods take mutex_
 * and the private ones run with it held; Start must succeed before anything is sent.
 */
#include "tests/support/kcp_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "rtc_base/timeutils.h"
#include "src/utilities/message.h"
#include "tests/support/kcp_wire.h"
#include "tests/support/numbered_text.h"

namespace zek_test {

namespace {

// Matched against the first kLoginHeaderSize bytes of a datagram to recognize a login.
constexpr char kLoginHeader[kLoginHeaderSize] = {'\x63', '\xA9', 2, 1, 0, 0, 0, 0};
// The longest poll wait when neither the engine nor a held datagram is due sooner.
constexpr int kTickMs = 10;
// Datagrams taken from a socket before the engine gets its tick again.
constexpr int kReadBurst = 256;

bool IsLogin(const std::string& bytes) {
  return bytes.size() >= kLoginHeaderSize &&
         memcmp(bytes.data(), kLoginHeader, kLoginHeaderSize) == 0;
}

std::string Bytes(const mavel::msg_packet_out& out) {
  return std::string(out.GetData(), static_cast<size_t>(out.GetSize()));
}

// Returns a bound non-blocking socket, or -1 with errno set. Port 0 lets the kernel choose, and
// getsockname reads the chosen port into *bound_port.
int BindUdp(const std::string& address, uint16_t port, uint16_t* bound_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // An address inet_pton cannot parse sets errno to EINVAL, so Start's message names a cause.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The random state starts from config.seed, so the same seed and the same order of draws give the
// same drops and garbage bytes.
KcpTestServer::KcpTestServer(const KcpTestServerConfig& config)
    : config_(config), rng_state_(config.seed), recv_buffer_(65536) {}

// Stop joins the thread first, so the engine is released only once Run can no longer touch it.
KcpTestServer::~KcpTestServer() {
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  EndSession();
}

bool KcpTestServer::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 || thread_.joinable()) {
    SetError("already started");
    return false;
  }
  fd_ = BindUdp(config_.address, config_.port, &port_);
  if (fd_ < 0) {
    SetError("cannot bind " + config_.address + ":" + std::to_string(config_.port) + ", errno " +
             std::to_string(errno));
    return false;
  }
  // A second socket on any free port, used when a reply or datagram asks to come from another
  // port; what arrives on it is only counted.
  other_fd_ = BindUdp(config_.address, 0, &other_port_);
  if (other_fd_ < 0) {
    SetError("cannot bind the second socket, errno " + std::to_string(errno));
    close(fd_);
    fd_ = -1;
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Leaves the engine and the logs in place, so they can still be read after the thread has stopped;
// the destructor ends the session.
void KcpTestServer::Stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // What is still on the link is lost with the server.
  held_in_.clear();
  held_out_.clear();
  if (fd_ >= 0)
    close(fd_);
  if (other_fd_ >= 0)
    close(other_fd_);
  fd_ = -1;
  other_fd_ = -1;
}

void KcpTestServer::Run() {
  while (!stop_) {
    int timeout = kTickMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kcp_) {
        // ikcp_check gives the time the engine next needs an update, and the difference taken as
        // int32 stays right across the 32-bit clock's wrap. With now 1000 and a check of 1004 the
        // wait is 4 ms; a check already due gives 1 ms, not 0.
        const uint32_t now = ServerNow32();
        const int32_t due = static_cast<int32_t>(ikcp_check(kcp_, now) - now);
        if (due < timeout)
          timeout = due < 1 ? 1 : due;
      }
      // A held datagram due sooner shortens the wait further, down to 0.
      timeout = LinkTimeout(timeout);
    }
    // poll runs without the lock, so callers' methods can take it during the wait.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {other_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready > 0) {
      if (fds[0].revents & POLLIN)
        ReceiveOn(fd_, true);
      if (fds[1].revents & POLLIN)
        ReceiveOn(other_fd_, false);
    }
    // Held datagrams due by now are delivered after the fresh ones, and then the engine gets its
    // tick.
    RunLink();
    if (kcp_)
      ikcp_update(kcp_, ServerNow32());
  }
}

// At most kReadBurst datagrams per call, so one busy socket cannot keep the engine from its tick.
void KcpTestServer::ReceiveOn(int fd, bool main_socket) {
  for (int i = 0; i < kReadBurst; i++) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = recvfrom(fd, recv_buffer_.data(), recv_buffer_.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        SetError("recvfrom failed, errno " + std::to_string(errno));
      return;
    }
    if (!main_socket) {
      stats_.datagrams_other_port++;
      continue;
    }
    // The bytes are copied out of recv_buffer_ before handling, because Pump reuses that buffer
    // and may resize it for engine messages.
    std::string bytes(recv_buffer_.data(), static_cast<size_t>(n));
    // With an inbound delay, the datagram waits in held_in_ and counts as received only when
    // RunLink hands it to HandleDatagram.
    if (config_.delay_in_ms > 0)
      held_in_.push_back(Held{Clock::now() + std::chrono::milliseconds(config_.delay_in_ms),
                              std::move(bytes), from, false});
    else
      HandleDatagram(bytes, from);
  }
}

// Only each queue's front is checked: entries are appended with the same delay added to the
// current time, so the front is due first. A datagram due in 2.3 ms gives 3; one already overdue
// gives 0.
int KcpTestServer::LinkTimeout(int timeout) const {
  const Clock::time_point now = Clock::now();
  for (const std::deque<Held>* held : {&held_in_, &held_out_}) {
    if (held->empty())
      continue;
    // Rounded up, so that the datagram is due when poll() returns.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held->front().due - now);
    timeout = std::min<int>(timeout, std::max<int>(0, static_cast<int>(wait.count())));
  }
  return timeout;
}

// Each queue gives up every entry due by now, in order; handling an inbound one may append to
// held_out_ with a later due time.
void KcpTestServer::RunLink() {
  const Clock::time_point now = Clock::now();
  while (!held_in_.empty() && held_in_.front().due <= now) {
    Held held = std::move(held_in_.front());
    held_in_.pop_front();
    HandleDatagram(held.bytes, held.peer);
  }
  while (!held_out_.empty() && held_out_.front().due <= now) {
    SendNow(held_out_.front().other, held_out_.front().bytes, held_out_.front().peer);
    held_out_.pop_front();
  }
}

// Every datagram that reaches here counts as received, including those then ignored, dropped or
// refused; it is logged only while the log is under datagram_log_limit.
void KcpTestServer::HandleDatagram(const std::string& bytes, const sockaddr_in& from) {
  stats_.datagrams_received++;
  KcpDatagram* logged = nullptr;
  if (datagrams_.size() < config_.datagram_log_limit) {
    datagrams_.push_back(KcpDatagram{bytes, rtc::SystemTimeMillis(), false});
    // The pointer stays valid for this call, since nothing else appends to datagrams_ before it is
    // used.
    logged = &datagrams_.back();
  }
  if (silent_) {
    stats_.datagrams_ignored_silent++;
    if (logged)
      logged->dropped = true;
    return;
  }

  // A segment of the running conversation is KCP even should it look like a login.
  const bool own_segment =
      kcp_ && have_client_ && SameAddress(from, client_) && bytes.size() >= kKcpHeaderSize &&
      ReadBe16(bytes.data()) == session_tag_ && ReadBe32(bytes.data() + 2) == session_conv_;
  // A datagram is the session's own only when it comes from the logged-in address and its first
  // two bytes and the four after them match the session's tag and conversation. Anything else that
  // starts like a login is taken as one, even mid-session.
  if (!own_segment && IsLogin(bytes)) {
    HandleLogin(bytes, from);
    return;
  }
  // A non-login datagram while no session runs is recorded as an error, not just counted.
  if (!kcp_) {
    stats_.datagrams_unexpected++;
    SetError("a datagram that is no login while no session runs");
    return;
  }
  if (!SameAddress(from, client_)) {
    stats_.datagrams_foreign++;
    return;
  }
  // Counts segments that still arrive after SendClose; they still go on to the drop check and the
  // engine.
  if (state_ == State::kClosed && own_segment)
    stats_.kcp_datagrams_in_after_close++;
  // One random number is drawn per datagram, and only while drop_in is above 0. With drop_in 0.25,
  // a draw of 0.1 drops the datagram and one of 0.6 lets it through.
  if (config_.drop_in > 0 && NextUnit() < config_.drop_in) {
    stats_.datagrams_dropped_in++;
    if (logged)
      logged->dropped = true;
    return;
  }
  // A negative result means the engine refused the bytes; the engine is pumped all the same.
  if (ikcp_input(kcp_, bytes.data(), static_cast<long>(bytes.size())) < 0)
    stats_.datagrams_refused_by_engine++;
  Pump();
}

// Every login is logged and answered, malformed or not.
void KcpTestServer::HandleLogin(const std::string& bytes, const sockaddr_in& from) {
  KcpLogin login;
  login.raw = bytes;
  login.from_port = ntohs(from.sin_port);
  login.time_ms = rtc::SystemTimeMillis();
  mavel::msg_packet_in in(bytes.data(), static_cast<int>(bytes.size()));
  in >> login.head_tag >> login.head_b1 >> login.head_b2 >> login.head_word >> login.account_id >>
      login.app_id >> login.device_type >> login.token >> login.nonce >> login.packet_size >>
      login.device_id;
  // A login is well-formed only when every read succeeded and remaining comes back zero.
  int remaining = 0;
  in.ReadData(remaining);
  login.well_formed = !in.Failed() && remaining == 0;
  if (!login.well_formed)
    SetError("a malformed login datagram");
  logins_.push_back(login);

  // Whatever the answer, the client that logs in again has given up its old session.
  EndSession();
  // The address outlives the session, so SendLoginReply and SendDatagram can still reach the
  // client after EndSession.
  client_ = from;
  have_client_ = true;
  KcpLoginReply reply = config_.reply;
  // Queued replies answer one login each, first in first out; once they run out, config_.reply
  // answers.
  if (!queued_replies_.empty()) {
    reply = queued_replies_.front();
    queued_replies_.pop_front();
  }
  ApplyReply(reply);
}

// Tag, code and conversation id come first; the code is reply.code only for a refusal and 0
// otherwise. kEmpty leaves bytes empty, so an empty datagram is sent.
void KcpTestServer::ApplyReply(const KcpLoginReply& reply) {
  using Kind = KcpLoginReply::Kind;
  if (reply.kind == Kind::kNone)
    return;

  mavel::msg_packet_out out;
  const uint32_t code = reply.kind == Kind::kRefuse ? reply.code : 0;
  out << reply.tag << code << reply.conv;
  std::string bytes;
  switch (reply.kind) {
    case Kind::kAccept:
    case Kind::kRefuse:
      out << reply.text;
      bytes = Bytes(out);
      break;
    case Kind::kTruncated:
      out << reply.text;
      // Cuts the complete reply to its first truncate_to bytes.
      bytes = Bytes(out).substr(0, reply.truncate_to);
      break;
    case Kind::kEmpty:
      break;
    case Kind::kLyingLength:
      // The 16-bit value written before the text claims the text, a terminating zero and 10 more
      // bytes. For the text "ok" it says 13, while only 3 bytes follow.
      out << static_cast<unsigned short>(reply.text.size() + 1 + 10);
      out.WriteData(reply.text.data(), static_cast<int>(reply.text.size()));
      out << static_cast<unsigned char>(0);
      bytes = Bytes(out);
      break;
    case Kind::kGarbage:
      // NextUnit stays below 1, so each byte takes a value from 0 to 255.
      for (size_t i = 0; i < reply.garbage_size; i++)
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(NextUnit() * 256)));
      break;
    case Kind::kNone:
      break;
  }
  // Nothing is sent when the packet overflowed, even for kinds that send only part of it.
  if (out.Failed()) {
    SetError("the login reply does not fit into a packet");
    return;
  }
  SendTo(reply.from_other_port, bytes, client_);
  stats_.replies_sent++;
  // Only an accepted login gets an engine, and it is created after the reply has gone out.
  if (reply.kind == Kind::kAccept)
    StartSession(reply);
}

// The tag and conversation are kept so that HandleDatagram can recognize the session's own
// segments.
void KcpTestServer::StartSession(const KcpLoginReply& reply) {
  EndSession();
  kcp_ = ikcp_create(reply.conv, reply.tag, this);
  if (!kcp_) {
    SetError("cannot create the KCP engine");
    return;
  }
  kcp_->output = &KcpTestServer::Output;
  const KcpEngineSettings& e = config_.engine;
  ikcp_nodelay(kcp_, e.nodelay, e.interval, e.fast_resend, e.no_cwnd);
  session_tag_ = reply.tag;
  session_conv_ = reply.conv;
  state_ = State::kSession;
  ikcp_update(kcp_, ServerNow32());
}

// Keeps the client's address and all logs and counters; stream_size_ is cleared so that a later
// session does not resume the stream.
void KcpTestServer::EndSession() {
  if (kcp_)
    ikcp_release(kcp_);
  kcp_ = nullptr;
  state_ = State::kWaitingLogin;
  closing_ = false;
  stream_size_ = 0;
}

// recv_buffer_ grows to the largest message and is shared with incoming datagrams.
void KcpTestServer::Pump() {
  ikcp_update(kcp_, ServerNow32());
  for (;;) {
    const int size = ikcp_peeksize(kcp_);
    if (size < 0)
      break;
    if (recv_buffer_.size() < static_cast<size_t>(size))
      recv_buffer_.resize(static_cast<size_t>(size));
    const int got = ikcp_recv(kcp_, recv_buffer_.data(), static_cast<int>(recv_buffer_.size()));
    if (got < 0)
      break;
    HandleMessage(std::string(recv_buffer_.data(), static_cast<size_t>(got)));
  }
  // What an acknowledgement made room for is queued before the flush that sends it.
  Stream();
  // Acknowledgements and echoes go out now rather than at the next interval.
  ikcp_flush(kcp_);
}

// Each message is logged with its first byte as its type. The text echo is only queued here and
// goes out with Pump's flush.
void KcpTestServer::HandleMessage(const std::string& bytes) {
  KcpClientMessage message;
  message.bytes = bytes;
  message.time_ms = rtc::SystemTimeMillis();
  if (!bytes.empty())
    message.type = static_cast<unsigned char>(bytes[0]);
  switch (message.type) {
    case kKcpMsgText: {
      ++text_count_;
      mavel::msg_packet_in in(bytes.data(), static_cast<int>(bytes.size()));
      unsigned char type = 0;
      in >> type >> message.text;
      int remaining = 0;
      in.ReadData(remaining);
      message.well_formed = !in.Failed() && remaining == 0;
      if (config_.echo) {
        mavel::msg_packet_out out;
        out << kKcpMsgText << message.text;
        if (out.Failed())
          SetError("the echo does not fit into a packet");
        else
          QueueKcp(out.GetData(), out.GetSize());
      }
      break;
    }
    case kKcpMsgKeepAlive:
      stats_.keepalives++;
      keepalive_times_.push_back(message.time_ms);
      // A keep-alive, like a message without payload, is well-formed only as that single type
      // byte.
      message.well_formed = bytes.size() == 1;
      break;
    case kKcpMsgNoPayload:
      message.well_formed = bytes.size() == 1;
      break;
    default:
      break;
  }
  messages_.push_back(std::move(message));
}

// Runs only while a stream is set and the session has not been closed.
void KcpTestServer::Stream() {
  if (stream_size_ == 0 || !kcp_ || state_ != State::kSession)
    return;
  // Two windows: one in flight, one ready to follow as acknowledgements come.
  const int room = static_cast<int>(2 * kcp_->send_window);
  // With a send window of 32, for example, messages are queued until 64 wait to be sent, each
  // carrying the next numbered text.
  while (ikcp_waitsnd(kcp_) < room) {
    mavel::msg_packet_out out;
    out << kKcpMsgText << NumberedText(kKcpPushKey, pushes_sent_, stream_size_);
    // A message that cannot be written or queued ends the stream.
    if (out.Failed() || !QueueKcp(out.GetData(), out.GetSize())) {
      stream_size_ = 0;
      return;
    }
    ++pushes_sent_;
  }
}

bool KcpTestServer::QueueKcp(const char* data, int length) {
  if (!kcp_)
    return false;
  const int result = ikcp_send(kcp_, data, length);
  if (result < 0) {
    SetError("ikcp_send failed: " + std::to_string(result));
    return false;
  }
  return true;
}

// While silent, the engine's output vanishes uncounted; otherwise each segment faces the outbound
// drop rate before it is sent or held.
int KcpTestServer::Output(const char* data, int length, IKCPCB* /*kcp*/, void* user) {
  auto* self = static_cast<KcpTestServer*>(user);
  if (self->silent_)
    return 0;
  if (self->config_.drop_out > 0 && self->NextUnit() < self->config_.drop_out) {
    self->stats_.kcp_datagrams_dropped_out++;
    return 0;
  }
  self->SendTo(false, std::string(data, static_cast<size_t>(length)), self->client_);
  self->stats_.kcp_datagrams_sent++;
  if (self->state_ == State::kClosed)
    self->stats_.kcp_datagrams_out_after_close++;
  return 0;
}

// other picks the second socket; with an outbound delay, the datagram waits in held_out_ for
// RunLink.
void KcpTestServer::SendTo(bool other, const std::string& bytes, const sockaddr_in& to) {
  if (config_.delay_out_ms > 0)
    held_out_.push_back(
        Held{Clock::now() + std::chrono::milliseconds(config_.delay_out_ms), bytes, to, other});
  else
    SendNow(other, bytes, to);
}

// Datagrams still held when Stop closes the sockets are cleared there, and a closed socket sends
// nothing.
void KcpTestServer::SendNow(bool other, const std::string& bytes, const sockaddr_in& to) {
  const int fd = other ? other_fd_ : fd_;
  if (fd < 0)
    return;
  if (sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to)) < 0)
    SetError("sendto failed, errno " + std::to_string(errno));
}

// Needs a started server and a live engine; the update and flush put the message on the wire
// before returning.
bool KcpTestServer::SendKcpNow(const char* data, int length) {
  if (fd_ < 0 || !QueueKcp(data, length))
    return false;
  ikcp_update(kcp_, ServerNow32());
  ikcp_flush(kcp_);
  return true;
}

// The packet is built before the lock is taken; only the error and the sending need mutex_.
bool KcpTestServer::SendText(const std::string& text) {
  mavel::msg_packet_out out;
  out << kKcpMsgText << text;
  std::lock_guard<std::mutex> lock(mutex_);
  if (out.Failed()) {
    SetError("the text does not fit into a packet");
    return false;
  }
  return SendKcpNow(out.GetData(), out.GetSize());
}

bool KcpTestServer::SendMessage(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SendKcpNow(bytes.data(), static_cast<int>(bytes.size()));
}

// Once the close is queued the state turns kClosed, which stops any stream and makes later
// segments in either direction count as after close.
bool KcpTestServer::SendClose(uint32_t code, const std::string& reason) {
  mavel::msg_packet_out out;
  out << kKcpMsgClose << code << reason;
  std::lock_guard<std::mutex> lock(mutex_);
  if (out.Failed()) {
    SetError("the close does not fit into a packet");
    return false;
  }
  if (fd_ < 0 || !QueueKcp(out.GetData(), out.GetSize()))
    return false;
  // Every segment queued so far, the close's included, is numbered below this.
  close_end_ = kcp_->send_next + kcp_->send_queue_count;
  closing_ = true;
  state_ = State::kClosed;
  ikcp_update(kcp_, ServerNow32());
  ikcp_flush(kcp_);
  return true;
}

// Refused unless a session runs and size lies in 1..kKcpMaxText. The receive argument 0 to
// ikcp_wndsize leaves the engine's receive window unchanged.
bool KcpTestServer::StartStream(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || !kcp_ || state_ != State::kSession || size == 0 || size > kKcpMaxText)
    return false;
  stream_size_ = size;
  // The client's receive window, not the server's own smaller default, is what holds
  // the stream back.
  ikcp_wndsize(kcp_, static_cast<int>(kKcpRecvWindow), 0);
  Stream();
  ikcp_update(kcp_, ServerNow32());
  ikcp_flush(kcp_);
  return true;
}

void KcpTestServer::StopStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_size_ = 0;
}

// Ends any running session first, then answers the last login's address as a login would be
// answered.
bool KcpTestServer::SendLoginReply(const KcpLoginReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!have_client_ || fd_ < 0)
    return false;
  EndSession();
  ApplyReply(reply);
  return true;
}

// Sends raw bytes to the last login's address, bypassing the engine, silence and the drop rates
// but still subject to any outbound delay.
bool KcpTestServer::SendDatagram(const std::string& bytes, bool from_other_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!have_client_ || fd_ < 0)
    return false;
  SendTo(from_other_port, bytes, client_);
  return true;
}

void KcpTestServer::SetLoginReply(const KcpLoginReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.reply = reply;
}

void KcpTestServer::QueueLoginReply(const KcpLoginReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_replies_.push_back(reply);
}

void KcpTestServer::SetEcho(bool echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.echo = echo;
}

void KcpTestServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void KcpTestServer::SetDropRates(double drop_in, double drop_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.drop_in = drop_in;
  config_.drop_out = drop_out;
}

void KcpTestServer::ResetSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  EndSession();
}

KcpTestServer::State KcpTestServer::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::vector<KcpLogin> KcpTestServer::logins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_;
}

std::vector<KcpClientMessage> KcpTestServer::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Texts in arrival order, malformed ones included.
std::vector<std::string> KcpTestServer::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const KcpClientMessage& message : messages_) {
    if (message.type == kKcpMsgText)
      texts.push_back(message.text);
  }
  return texts;
}

size_t KcpTestServer::text_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_count_;
}

std::vector<int64_t> KcpTestServer::keepalive_times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keepalive_times_;
}

std::vector<KcpDatagram> KcpTestServer::datagrams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return datagrams_;
}

KcpTestServerStats KcpTestServer::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// True once send_unacked has reached close_end_, compared as int32 so that a wrapped sequence
// still counts; with close_end_ 12 it turns true at a send_unacked of 12 or more.
bool KcpTestServer::close_acknowledged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_ && kcp_ && static_cast<int32_t>(kcp_->send_unacked - close_end_) >= 0;
}

// -1 when no engine runs.
int KcpTestServer::waitsnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kcp_ ? ikcp_waitsnd(kcp_) : -1;
}

size_t KcpTestServer::pushes_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_sent_;
}

std::string KcpTestServer::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

// splitmix64: the same sequence on every platform for a given seed.
double KcpTestServer::NextUnit() {
  uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits divided by 2^53 give a double in [0, 1), each value exactly representable.
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

void KcpTestServer::SetError(const std::string& error) {
  last_error_ = error;
}

}  // namespace zek_test
