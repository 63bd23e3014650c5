/*
 * Runs a scriptable WebSocket server for tests on one thread that polls non-blocking sockets,
 * along with free helpers that build and parse frames and upgrade requests. The test thread
 * changes settings in config_ under mutex_, or queues closures through RunOnServer, which wakes
 * the loop through a pipe and waits on action_done_ until the server thread has run them. Each
 * pass of Run runs the queued actions, fires the timers, flushes output, drops finished
 * connections, polls, then accepts and services sockets. Input goes recv, then for TLS the memory
 * BIO and SSL_read, then `in`, ProcessInput, and HandleRequest or HandleFrame. Answers go through
 * Write, then for TLS SSL_write and the write BIO, then `out` and Flush. The counters and records
 * sit under the recursive mutex_, and the accessors copy them out.
 */
#include "tests/support/ws_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "rtc_base/base64.h"
#include "rtc_base/messagedigest.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/tls_ptr.h"
#include "tests/support/tls_server_context.h"

namespace zek_test {

namespace {

using Clock = std::chrono::steady_clock;

// WsAcceptFor appends this to the client's Sec-WebSocket-Key before the SHA-1 hash, as the
// WebSocket handshake requires.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// This is the size of the stack buffers in ReadSocket and DriveTls, and also the upper bound of a
// paced read chunk.
constexpr size_t kReadChunk = 64 * 1024;
// Chunks read from one connection before the others and the actions get a turn.
constexpr int kReadBurst = 32;
// Pushes a stream writes in one pass of the loop before reading again.
constexpr int kStreamBurst = 8;
// An upgrade request that has not ended by then never will.
constexpr size_t kMaxRequest = 64 * 1024;
// A test that waits longer than this for an action has a stuck server.
constexpr auto kActionLimit = std::chrono::seconds(10);

// Gives the value of one hex digit of the digest string, so 'b' gives 11. WsAcceptFor joins two of
// these into each raw byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Removes leading and trailing spaces, tabs, CRs and LFs, so "  websocket \r" becomes "websocket".
// An empty or all-blank string gives an empty result.
std::string Trim(const std::string& s) {
  const char kBlanks[] = " \t\r\n";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string::npos)
    return std::string();
  size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

// Splits the request on LF and strips one trailing CR from each line. It reads headers up to the
// first empty line, skips lines without a colon, and keeps duplicate headers in order. Only the
// value is trimmed; the name is kept exactly as sent.
WsUpgradeRequest ParseRequest(const std::string& raw) {
  WsUpgradeRequest req;
  req.raw = raw;
  size_t pos = 0;
  bool first = true;
  while (pos < raw.size()) {
    // When the last line has no LF, eol becomes raw.size(), so pos goes one past the end and the
    // loop stops.
    size_t eol = raw.find('\n', pos);
    if (eol == std::string::npos)
      eol = raw.size();
    std::string line = raw.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (first) {
      first = false;
      req.request_line = line;
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      // The line is split at its first and last space, so "GET /ws?a=b HTTP/1.1" gives GET,
      // "/ws?a=b" and "HTTP/1.1". With one space or none the two positions are equal, and only
      // request_line is set.
      if (sp1 != std::string::npos && sp2 != sp1) {
        req.method = line.substr(0, sp1);
        req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
      }
      continue;
    }
    if (line.empty())
      break;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return req;
}

// The frames of one text sent as `options` says.
std::string EncodeText(const std::string& text, const WsSendOptions& options) {
  // A fragments value of 0 counts as 1. A 10-byte text in 3 fragments gives parts of 4, 3 and 3
  // bytes. When there are more fragments than bytes, the later frames are empty.
  const size_t count = std::max<size_t>(options.fragments, 1);
  std::string out;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    // Near-equal parts: the first `text.size() % count` parts get one byte more.
    size_t part = text.size() / count + (i < text.size() % count ? 1 : 0);
    WsFrameToSend to_send;
    to_send.opcode = i == 0 ? kWsOpText : kWsOpContinuation;
    to_send.payload = text.substr(offset, part);
    to_send.fin = i + 1 == count;
    // Only the first frame carries RSV1, and only the last one has FIN set.
    to_send.rsv1 = i == 0 && options.rsv1;
    to_send.mask = options.mask;
    out += EncodeWsFrame(to_send);
    offset += part;
    // The pong goes right after the first fragment, so the client sees a control frame inside a
    // message that is still open. With one fragment it follows the whole message.
    if (i == 0 && options.pong_between) {
      WsFrameToSend pong;
      pong.opcode = kWsOpPong;
      pong.mask = options.mask;
      out += EncodeWsFrame(pong);
    }
  }
  return out;
}

// Returns 0 once the time is due. The 60-second cap keeps the int cast in range. For 2.3 ms left,
// duration_cast truncates to 2 ms and the +1 makes it 3 ms.
int MsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now)
    return 0;
  // Rounded up, so the timer is due when poll() returns.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60 * 1000));
}

// A timeout of -1 means poll() waits forever, so any timer replaces it; otherwise the smaller
// value stays. The sequence -1, then 50, then 20 ends at 20.
void LowerTimeout(int* timeout_ms, int ms) {
  if (*timeout_ms < 0 || ms < *timeout_ms)
    *timeout_ms = ms;
}

}  // namespace

// ComputeDigest is read here as a hex string, which the loop turns into raw bytes two digits at a
// time. Those bytes are then base64-encoded to give the Sec-WebSocket-Accept value.
std::string WsAcceptFor(const std::string& key) {
  std::string hex = rtc::ComputeDigest("sha-1", key + kAcceptGuid);
  std::string digest;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
  std::string accept;
  rtc::Base64::EncodeFromArray(digest.data(), digest.size(), &accept);
  return accept;
}

// Puts the status first in big-endian order, then the reason text. Status 1002 gives the bytes
// 0x03 0xEA.
std::string WsClosePayload(uint16_t status, const std::string& text) {
  std::string payload;
  payload.push_back(static_cast<char>(status >> 8));
  payload.push_back(static_cast<char>(status & 0xFF));
  return payload + text;
}

// Clears `out` before parsing and ignores the reader's error text; only the success flag comes
// back.
bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  *out = Json::Value();
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// The first byte packs FIN, RSV1 to RSV3 and the low four bits of the opcode. A declared_length of
// 0 or more replaces the real payload size, so tests can send a header whose length does not match
// the payload.
std::string EncodeWsFrame(const WsFrameToSend& to_send) {
  std::string out;
  out.push_back(static_cast<char>((to_send.fin ? 0x80 : 0) | (to_send.rsv1 ? 0x40 : 0) |
                                  (to_send.rsv2 ? 0x20 : 0) | (to_send.rsv3 ? 0x10 : 0) |
                                  (to_send.opcode & 0x0F)));
  const uint64_t length = to_send.declared_length >= 0
                              ? static_cast<uint64_t>(to_send.declared_length)
                              : to_send.payload.size();
  WsLengthForm form = to_send.length_form;
  // kShortest picks the smallest form. A 200-byte payload gets the 16-bit form: 0x7E, then 0x00
  // 0xC8. Any other length_form forces that encoding even when it is longer than needed.
  if (form == WsLengthForm::kShortest)
    form = length < 126 ? WsLengthForm::k7 : length < 65536 ? WsLengthForm::k16 : WsLengthForm::k64;
  const char mask_bit = to_send.mask ? '\x80' : '\0';
  switch (form) {
    case WsLengthForm::k16:
      out.push_back(static_cast<char>(mask_bit | 126));
      out.push_back(static_cast<char>((length >> 8) & 0xFF));
      out.push_back(static_cast<char>(length & 0xFF));
      break;
    case WsLengthForm::k64:
      out.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
      break;
    default:
      // With the 7-bit form forced on a length of 126 or more, only the low seven bits of the
      // length are sent.
      out.push_back(static_cast<char>(mask_bit | (length & 0x7F)));
      break;
  }
  if (!to_send.mask)
    return out + to_send.payload;
  char key[4];
  for (int i = 0; i < 4; ++i)
    key[i] = static_cast<char>((to_send.mask_key >> (24 - 8 * i)) & 0xFF);
  out.append(key, 4);
  const size_t start = out.size();
  out += to_send.payload;
  // Each payload byte is XORed with the key byte at its offset modulo 4; applying the same key
  // twice restores the data.
  for (size_t i = 0; i < to_send.payload.size(); ++i)
    out[start + i] ^= key[i % 4];
  return out;
}

// Gives the same result as a byte-by-byte XOR with key[i % 4], but eight bytes at a time. The key
// is repeated into eight bytes, and every word starts at a multiple of 8, which is also a multiple
// of 4. memcpy avoids unaligned loads, and the tail loop finishes the last bytes with the same key
// phase.
void WsMask(char* data, size_t length, const unsigned char key[4]) {
  unsigned char key8[8];
  for (int i = 0; i < 8; ++i)
    key8[i] = key[i % 4];
  uint64_t key_word;
  memcpy(&key_word, key8, sizeof(key_word));
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, data + i, sizeof(word));
    word ^= key_word;
    memcpy(data + i, &word, sizeof(word));
  }
  for (; i < length; ++i)
    data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

// Leaves `frame` and `consumed` untouched unless it returns kFrame. kTooLarge is decided as soon
// as the length field is read, before any payload is buffered. For 0x81 0x05 "hello" the result is
// a final text frame of 5 bytes with consumed set to 7. A masked frame adds four key bytes to the
// header.
WsDecode DecodeWsFrame(const char* data,
                       size_t size,
                       WsFrame* frame,
                       size_t* consumed,
                       uint64_t max_payload) {
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  if (size < 2)
    return WsDecode::kNeedMore;
  size_t header = 2;
  const int code = u[1] & 0x7F;
  uint64_t length = static_cast<uint64_t>(code);
  if (code == 126) {
    header = 4;
    if (size < header)
      return WsDecode::kNeedMore;
    length = static_cast<uint64_t>(u[2]) << 8 | u[3];
  } else if (code == 127) {
    header = 10;
    if (size < header)
      return WsDecode::kNeedMore;
    length = 0;
    for (int i = 2; i < 10; ++i)
      length = length << 8 | u[i];
  }
  if (length > max_payload)
    return WsDecode::kTooLarge;
  const bool masked = (u[1] & 0x80) != 0;
  uint32_t mask_key = 0;
  if (masked) {
    if (size < header + 4)
      return WsDecode::kNeedMore;
    for (int i = 0; i < 4; ++i)
      mask_key = mask_key << 8 | u[header + i];
    header += 4;
  }
  // The subtraction cannot wrap, because every branch above has already checked that size covers
  // the header.
  if (size - header < length)
    return WsDecode::kNeedMore;
  frame->fin = (u[0] & 0x80) != 0;
  frame->rsv1 = (u[0] & 0x40) != 0;
  frame->rsv2 = (u[0] & 0x20) != 0;
  frame->rsv3 = (u[0] & 0x10) != 0;
  frame->opcode = u[0] & 0x0F;
  frame->masked = masked;
  frame->mask_key = mask_key;
  // The raw 7-bit code is kept so tests can see which length form the client used.
  frame->length_code = code;
  frame->payload.assign(data + header, static_cast<size_t>(length));
  // Unmasking happens in place, with the key bytes that sit just before the payload. An empty
  // payload is skipped because indexing its first byte is not allowed.
  if (masked && length > 0)
    WsMask(&frame->payload[0], frame->payload.size(), u + header - 4);
  *consumed = header + static_cast<size_t>(length);
  return WsDecode::kFrame;
}

// Names match without regard to case, and the first match wins. A missing header gives an empty
// string, so HasHeader is what tells a missing header apart from an empty value.
std::string WsUpgradeRequest::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

bool WsUpgradeRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return true;
  }
  return false;
}

// The queuing thread and the server thread share an Action through a shared_ptr. fn runs on the
// server thread without the lock, while done and result are written under mutex_.
struct WsTestServer::Action {
  std::function<bool()> fn;
  bool done = false;
  bool result = false;
};

// Server thread only, apart from the count in the destructor.
struct WsTestServer::Connection {
  Connection(WsTestServer* server, int fd, size_t id) : server(server), fd(fd), id(id) {}
  // The destructor closes the socket unless Reset has already set fd to -1. It lowers
  // open_connections_ under the lock because test threads read that count.
  ~Connection() {
    if (fd >= 0)
      close(fd);
    std::lock_guard<std::recursive_mutex> lock(server->mutex_);
    --server->open_connections_;
  }

  WsTestServer* const server;
  int fd;
  const size_t id;

  zek_test::TlsPtr<SSL> ssl;  // TLS only
  BIO* rbio = nullptr;        // owned by `ssl`
  BIO* wbio = nullptr;        // owned by `ssl`
  // This is set once SSL_do_handshake succeeds. Until then, Write keeps application bytes in
  // pending_app.
  bool tls_done = false;
  // No more TLS processing: the session failed or the client sent close_notify.
  bool tls_dead = false;
  // The client's close_notify has come.
  bool close_notify_seen = false;
  // Stream bytes written before the TLS handshake ended.
  std::string pending_app;

  // Stream bytes not handled yet, from `in_pos` on.
  std::string in;
  // ProcessInput moves in_pos forward frame by frame and erases the handled prefix once, at the
  // end of its pass.
  size_t in_pos = 0;
  // Raw bytes waiting for the socket.
  std::string out;

  bool upgraded = false;  // the request was read (and answered or not)
  bool logged_in = false;
  // MarkPeerClosed sets this on end of stream or on a socket error. After that nothing more is
  // read, and Writable is false.
  bool peer_closed = false;
  // poll() reported an error or hang-up; a silent server stops watching it.
  bool hup_seen = false;
  bool fin_pending = false;    // end the stream once `out` is empty
  bool reset_pending = false;  // reset the connection once `out` is empty
  // This is set after shutdown(SHUT_WR). Write and Flush then stop, and the connection finishes
  // once the peer has also closed.
  bool write_shut = false;
  bool drop = false;  // close once `out` is empty
  bool dead = false;  // the socket is gone already
  // The client's end of the stream does not end the connection: the server never closes.
  bool hold_open = false;

  // Only logged-in connections get a schedule, from HandleFrame or SetPingInterval. RunTimers
  // sends a ping at next_ping.
  bool ping_scheduled = false;
  Clock::time_point next_ping;
  // The payloads of the pings sent and not answered yet, oldest first.
  std::deque<std::string> unanswered_pings;
  // The server has sent a close frame of its own.
  bool close_sent = false;
  // The client's close is answered; the end waits for its close_notify or end of stream.
  bool awaiting_client_end = false;
  // The server's close_notify has gone: the session carries nothing more.
  bool own_close_notify_sent = false;

  // The stream's pushes are this large; 0 while no stream runs on this connection.
  size_t stream_size = 0;

  // A paced reader waits until `next_read` before it reads again.
  bool read_paused = false;
  // Reads nothing more (read_after_login).
  bool reading_stopped = false;
  // RunTimers clears read_paused once this time has passed, and until then it lowers poll()'s
  // timeout to it.
  Clock::time_point next_read;

  // The held rest of a split handshake response.
  std::string rest;
  // A held rest waits for ReleaseHandshakeRest; a timed rest goes out from RunTimers at rest_at.
  bool rest_held = false;
  bool rest_timed = false;
  Clock::time_point rest_at;

  // Tells whether a new frame may still be queued. Newest only picks writable connections, so any
  // connection that is closing is skipped.
  bool Writable() const {
    return !dead && !write_shut && !fin_pending && !reset_pending && !drop && !peer_closed &&
           !own_close_notify_sent;
  }
  // A dropped connection with bytes still in `out` stays until Flush empties them. With hold_open,
  // a peer's end of stream alone is not enough; the server's own FIN must also have gone out.
  bool Finished() const {
    return dead || ((drop || (peer_closed && !hold_open)) && out.empty()) ||
           (write_shut && peer_closed);
  }
};

WsTestServer::WsTestServer() : WsTestServer(WsTestServerOptions()) {}

// Copies the settings a test may change later into config_, which mutex_ guards. The rest of
// options_ never changes, and the server thread reads it without the lock.
WsTestServer::WsTestServer(WsTestServerOptions options) : options_(std::move(options)) {
  config_.handshake = options_.handshake;
  config_.send_login_reply = options_.send_login_reply;
  config_.login_reply = options_.login_reply;
  config_.login_reply_options = options_.login_reply_options;
  config_.echo = options_.echo;
  config_.ping_interval_ms = options_.ping_interval_ms;
  config_.ping_payload = options_.ping_payload;
  config_.answer_pings = options_.answer_pings;
}

WsTestServer::~WsTestServer() {
  Stop();
}

// The certificates come from MakeTlsServerContext, and ca_ and leaf_ receive its output. The unary
// + turns the capture-less lambda into the plain function pointer OpenSSL expects. Accept stores
// `this` as app data, which is how the callback finds the server. It keeps the last name asked for
// and always answers OK, so no name fails the handshake.
bool WsTestServer::StartTls() {
  ctx_ = MakeTlsServerContext(options_.cert_common_name, options_.cert_dns_names,
                              options_.cert_ip_addresses, &ca_, &leaf_, options_.cert_self_signed);
  if (!ctx_)
    return false;
  SSL_CTX_set_tlsext_servername_callback(
      ctx_.get(), +[](SSL* ssl, int*, void*) -> int {
        auto* self = static_cast<WsTestServer*>(SSL_get_app_data(ssl));
        std::string name;
        RequestedServerName(ssl, &name);
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        self->sni_ = name;
        return SSL_TLSEXT_ERR_OK;
      });
  return true;
}

bool WsTestServer::Start() {
  if (options_.tls && !StartTls())
    return false;
  // If Start fails after this point, Stop, which the destructor also runs, still closes listen_fd_
  // and the pipe.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The buffer and segment options are set on the listening socket so that every accepted socket
  // inherits them.
  if (options_.receive_buffer > 0 &&
      setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                 sizeof(options_.receive_buffer)) != 0) {
    ADD_FAILURE() << "SO_RCVBUF: " << strerror(errno);
    return false;
  }
  if (options_.max_segment > 0 &&
      setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &options_.max_segment,
                 sizeof(options_.max_segment)) != 0) {
    ADD_FAILURE() << "TCP_MAXSEG: " << strerror(errno);
    return false;
  }
  port_ = BindTo(listen_fd_, options_.address, options_.port);
  // The listening socket is non-blocking so that Accept's loop ends when accept4 fails with
  // nothing pending. A port of 0 from BindTo counts as failure.
  if (port_ == 0 || listen(listen_fd_, 16) != 0 || !SetNonBlocking(listen_fd_)) {
    ADD_FAILURE() << "cannot listen on " << options_.address << ": " << strerror(errno);
    return false;
  }
  // The pipe is non-blocking so that Wake never blocks and Run's drain loop stops once the pipe is
  // empty.
  if (pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // running_ is set before the thread starts, so RunOnServer can queue actions right away.
    running_ = true;
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Clearing running_ stops new actions from being queued. stop_ breaks Run at its next pass, and
// Wake interrupts poll(). The thread is joined before conns_ is cleared because the connections
// belong to it. Calling Stop twice does nothing more, since the thread is no longer joinable and
// the fds are -1.
void WsTestServer::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      stop_ = true;
      running_ = false;
    }
    Wake();
    thread_.join();
  }
  conns_.clear();
  {
    // Actions that came in while the thread was on its way out.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Actions still queued are marked done and keep their default false result, so callers return
    // at once instead of waiting out kActionLimit.
    for (const auto& action : actions_)
      action->done = true;
    actions_.clear();
    action_done_.notify_all();
  }
  for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// One byte makes the pipe's read end, fds[0] in Run, readable, and Run drains it after poll().
void WsTestServer::Wake() {
  char byte = 1;
  // A full pipe already holds a wake-up.
  ssize_t ignored = write(wake_fds_[1], &byte, 1);
  (void)ignored;
}

// Setters like this one only change config_. The server thread reads it at the next event, so no
// wake-up is needed.
void WsTestServer::SetHandshake(const WsHandshakeOptions& handshake) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.handshake = handshake;
}

void WsTestServer::SetLoginReply(bool send, const std::string& text, const WsSendOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.send_login_reply = send;
  config_.login_reply = text;
  config_.login_reply_options = options;
}

void WsTestServer::SetEcho(bool echo) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.echo = echo;
}

// Logged-in connections are rescheduled to count from now; an interval of 0 or less stops their
// pings. Connections that log in later take the interval from config_.
void WsTestServer::SetPingInterval(int interval_ms) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    config_.ping_interval_ms = interval_ms;
  }
  RunOnServer([this, interval_ms] {
    const auto now = Clock::now();
    for (const auto& conn : conns_) {
      if (!conn->logged_in)
        continue;
      conn->ping_scheduled = interval_ms > 0;
      conn->next_ping = now + std::chrono::milliseconds(interval_ms);
    }
    return true;
  });
}

void WsTestServer::SetAnswerPings(bool answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_.answer_pings = answer;
}

void WsTestServer::SetSilent(bool silent) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    config_.silent = silent;
  }
  // A pass of the server's loop: a read under way when silence began is over
  // when this returns, and poll() watches the sockets for input again, or
  // stops doing so.
  RunOnServer([] { return true; });
}

// ReadSocket checks read_freely on every read, which ends paced reading. The action also clears
// current pauses, so those connections read at the next poll() instead of at next_read.
void WsTestServer::ReadFreely() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    config_.read_freely = true;
  }
  RunOnServer([this] {
    for (const std::unique_ptr<Connection>& conn : conns_)
      conn->read_paused = false;
    return true;
  });
}

// Returns a copy, so the server thread can work from one consistent config without holding the
// lock.
WsTestServer::Config WsTestServer::ConfigSnapshot() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_;
}

bool WsTestServer::Silent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_.silent;
}

// Returns false without running fn once the server is stopping or was never started. The predicate
// wait ignores wake-ups meant for other actions. If the wait times out, the action stays queued
// and may still run later; the shared_ptr keeps it alive. Called on the server thread, it would
// wait the full limit, since only Run runs actions.
bool WsTestServer::RunOnServer(std::function<bool()> fn) {
  auto action = std::make_shared<Action>();
  action->fn = std::move(fn);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_)
      return false;
    actions_.push_back(action);
  }
  Wake();
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!action_done_.wait_for(lock, kActionLimit, [&] { return action->done; })) {
    ADD_FAILURE() << "the WebSocket test server did not run an action";
    return false;
  }
  return action->result;
}

// Returns false when no connection is writable. Flushing right after fn lets its bytes reach the
// socket in the same step.
bool WsTestServer::OnNewest(std::function<bool(Connection*)> fn) {
  // Copies throughout: an action that outlives its caller's wait must not
  // reach into the caller's frame.
  return RunOnServer([this, fn] {
    Connection* conn = Newest();
    if (!conn)
      return false;
    bool result = fn(conn);
    Flush(conn);
    return result;
  });
}

// The whole queue is taken under the lock and run without it. That way fn may lock mutex_, and
// test threads can queue more actions for the next pass. One notify per batch wakes every waiter.
void WsTestServer::RunActions() {
  std::deque<std::shared_ptr<Action>> batch;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    batch.swap(actions_);
  }
  for (const auto& action : batch) {
    bool result = action->fn();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    action->result = result;
    action->done = true;
  }
  if (!batch.empty()) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    action_done_.notify_all();
  }
}

// Connections are appended in accept order, so scanning from the back finds the newest one still
// writable.
WsTestServer::Connection* WsTestServer::Newest() {
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->Writable())
      return it->get();
  }
  return nullptr;
}

// The frames are encoded on the server thread, inside the action.
bool WsTestServer::SendText(const std::string& text, const WsSendOptions& options) {
  return OnNewest([this, text, options](Connection* conn) {
    Write(conn, EncodeText(text, options));
    return true;
  });
}

// The frame is encoded on the calling thread, and only the bytes are handed over.
bool WsTestServer::SendFrame(const WsFrameToSend& to_send) {
  return SendRaw(EncodeWsFrame(to_send));
}

bool WsTestServer::SendRaw(const std::string& bytes) {
  return OnNewest([this, bytes](Connection* conn) {
    Write(conn, bytes);
    return true;
  });
}

// Every frame has FIN clear, so the message never ends. The first frame is text and the rest are
// continuations. With 10 bytes and a frame_payload of 4, the frames carry 4, 4 and 2 bytes. With
// bytes at 0, the do-while still sends one empty text frame. A frame_payload of 0 is refused
// because the loop would never finish.
bool WsTestServer::SendUnfinishedMessage(size_t bytes, size_t frame_payload) {
  if (frame_payload == 0)
    return false;
  std::string stream;
  WsFrameToSend frame;
  frame.opcode = kWsOpText;
  frame.fin = false;
  size_t left = bytes;
  do {
    const size_t n = std::min(left, frame_payload);
    frame.payload.assign(n, 'x');
    stream += EncodeWsFrame(frame);
    frame.opcode = kWsOpContinuation;
    left -= n;
  } while (left > 0);
  return SendRaw(stream);
}

// The payload is queued in unanswered_pings so that HandleFrame can match the client's pongs in
// order, oldest first.
bool WsTestServer::SendPing(const std::string& payload) {
  WsFrameToSend to_send;
  to_send.opcode = kWsOpPing;
  to_send.payload = payload;
  const std::string bytes = EncodeWsFrame(to_send);
  return OnNewest([this, bytes, payload](Connection* conn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Write(conn, bytes);
    Flush(conn);
    conn->unanswered_pings.push_back(payload);
    ++pings_sent_;
    return true;
  });
}

// Setting close_sent makes HandleFrame take the client's next close as the answer to this one,
// instead of answering it.
bool WsTestServer::SendClose(const std::string& payload) {
  WsFrameToSend to_send;
  to_send.opcode = kWsOpClose;
  to_send.payload = payload;
  const std::string bytes = EncodeWsFrame(to_send);
  return OnNewest([this, bytes](Connection* conn) {
    Write(conn, bytes);
    conn->close_sent = true;
    return true;
  });
}

// kFin shuts down writing once `out` is empty, and kResetWhenSent resets after `out` drains.
// kReset resets at once and discards anything queued. All three make Writable false, so Newest
// never picks this connection again.
bool WsTestServer::CloseConnection(CloseHow how) {
  return OnNewest([this, how](Connection* conn) {
    switch (how) {
      case CloseHow::kFin:
        conn->fin_pending = true;
        return true;
      case CloseHow::kResetWhenSent:
        conn->reset_pending = true;
        return true;
      case CloseHow::kReset:
        Reset(conn);
        return true;
    }
    return false;
  });
}

// Setting fd to -1 keeps the Connection destructor from closing the socket a second time. `dead`
// makes every later step skip this connection.
void WsTestServer::Reset(Connection* conn) {
  // A zero linger time turns close() into an RST.
  linger lg = {1, 0};
  setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(conn->fd);
  conn->fd = -1;
  conn->dead = true;
  conn->out.clear();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++resets_sent_;
}

// Only one connection streams at a time. A size of 0 becomes 1, because 0 stream_size means no
// stream.
bool WsTestServer::StartStream(size_t size) {
  return OnNewest([this, size](Connection* conn) {
    for (const auto& other : conns_)
      other->stream_size = 0;
    conn->stream_size = std::max<size_t>(size, 1);
    Stream(conn);
    return true;
  });
}

bool WsTestServer::StopStream() {
  return RunOnServer([this] {
    for (const auto& conn : conns_)
      conn->stream_size = 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stream_waiting_ = false;
    return true;
  });
}

// Returns false when the newest writable connection holds no rest, even if an older connection
// does.
bool WsTestServer::ReleaseHandshakeRest() {
  return OnNewest([this](Connection* conn) {
    if (!conn->rest_held)
      return false;
    conn->rest_held = false;
    Write(conn, conn->rest);
    conn->rest.clear();
    return true;
  });
}

// Actions run first in each pass, so their changes apply before timers and poll(). Finished
// connections are erased after the flush, so one whose last bytes just went out leaves in the same
// pass. When poll() fails with EINTR, every revents stays 0 and the pass just loops.
void WsTestServer::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (stop_)
        break;
    }
    RunActions();
    // -1 waits until a socket, the listener or the wake pipe has an event. Timers and streams
    // lower it.
    int timeout_ms = -1;
    for (const auto& conn : conns_) {
      RunTimers(conn.get(), &timeout_ms);
      Flush(conn.get());
      // A stream whose socket took all of its burst writes on after a look at the input;
      // one whose push waits hears from poll() when the socket has room again.
      if (conn->stream_size > 0 && conn->out.empty())
        timeout_ms = 0;
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                [](const std::unique_ptr<Connection>& c) { return c->Finished(); }),
                 conns_.end());
    const bool silent = Silent();
    fds.clear();
    // The wake pipe is fds[0] and the listener is fds[1]; the connections follow in conns_ order
    // from fds[2] on.
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& conn : conns_) {
      short events = 0;
      const bool holding = silent || conn->read_paused || conn->reading_stopped;
      if (!holding && !conn->peer_closed)
        events |= POLLIN;
      if (!conn->out.empty() && !conn->write_shut)
        events |= POLLOUT;
      // poll() reports a hang-up whatever is asked; a server that is not reading
      // must not spin on it.
      int fd = holding && conn->hup_seen && !(events & POLLOUT) ? -1 : conn->fd;
      fds.push_back({fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // Connections accepted now get their turn in the next pass.
    const size_t polled = conns_.size();
    if (fds[1].revents & POLLIN)
      Accept();
    for (size_t i = 0; i < polled; ++i)
      Service(conns_[i].get(), fds[i + 2].revents);
  }
  // The connections are destroyed on the server thread, which closes their sockets.
  conns_.clear();
}

// The loop accepts until accept4 fails, which includes the case of no pending connection. MarkTime
// indexes end_times_ by id - 1, so one entry is appended for each id, in order. A connection
// dropped below for failed TLS setup keeps its entry, and its destructor lowers open_connections_
// again.
void WsTestServer::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    // Small answers go out at once instead of waiting for the client's ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto conn = std::make_unique<Connection>(this, fd, next_connection_id_++);
    conn->hold_open = !options_.end_after_close;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ++connections_;
      ++open_connections_;
      end_times_.emplace_back();
      end_times_.back().connection = conn->id;
    }
    if (options_.tls) {
      conn->ssl.reset(SSL_new(ctx_.get()));
      conn->rbio = BIO_new(BIO_s_mem());
      conn->wbio = BIO_new(BIO_s_mem());
      // The BIOs are freed here because SSL_set_bio has not taken ownership yet. TlsPtr frees the
      // session when conn goes out of scope.
      if (!conn->ssl || !conn->rbio || !conn->wbio) {
        ADD_FAILURE() << "cannot make a server TLS session";
        BIO_free(conn->rbio);
        BIO_free(conn->wbio);
        continue;
      }
      // With memory BIOs, the socket I/O stays in this file: ReadSocket feeds rbio, and Write and
      // DriveTls drain wbio into `out`.
      SSL_set_bio(conn->ssl.get(), conn->rbio, conn->wbio);
      SSL_set_accept_state(conn->ssl.get());
      SSL_set_app_data(conn->ssl.get(), this);
    }
    conns_.push_back(std::move(conn));
  }
}

// hup_seen is recorded even while the server is not reading, so Run can stop polling the fd. An
// error or hang-up also triggers a read, so recv reports the end or the error to MarkPeerClosed.
// Flush and Stream run even without events.
void WsTestServer::Service(Connection* conn, short revents) {
  if (conn->dead)
    return;
  if (revents & (POLLERR | POLLHUP))
    conn->hup_seen = true;
  if ((revents & (POLLIN | POLLERR | POLLHUP)) && !Silent() && !conn->read_paused &&
      !conn->reading_stopped)
    ReadSocket(conn);
  Flush(conn);
  Stream(conn);
}

// A paced read takes one chunk of read_chunk bytes; otherwise up to kReadBurst chunks of 64 KiB
// are read. ProcessInput runs after each chunk, so answers are queued as soon as their frame is
// complete.
void WsTestServer::ReadSocket(Connection* conn) {
  if (conn->peer_closed || conn->dead)
    return;
  char buf[kReadChunk];
  bool read_freely = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    read_freely = config_.read_freely;
  }
  const bool paced = options_.read_chunk > 0 && !read_freely;
  const size_t chunk = paced ? std::min(options_.read_chunk, sizeof(buf)) : sizeof(buf);
  for (int i = 0; i < (paced ? 1 : kReadBurst); ++i) {
    ssize_t n = recv(conn->fd, buf, chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return;
    // A return of 0 means the peer ended the stream and counts as error 0. Any other failure
    // passes errno, and ECONNRESET counts as a reset.
    if (n <= 0) {
      MarkPeerClosed(conn, n < 0 ? errno : 0);
      return;
    }
    if (conn->ssl) {
      // Once TLS is dead, incoming bytes are discarded. Plaintext is counted in DriveTls instead
      // of here.
      if (!conn->tls_dead)
        BIO_write(conn->rbio, buf, static_cast<int>(n));
      DriveTls(conn);
    } else {
      conn->in.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      bytes_received_ += static_cast<size_t>(n);
    }
    ProcessInput(conn);
    if (conn->dead || conn->drop || conn->reading_stopped)
      return;
    // A benchmark's server takes a short read for all there is: poll() tells of more,
    // and a ping-pong costs no receive that finds nothing.
    if (!options_.keep_records && static_cast<size_t>(n) < chunk)
      return;
  }
  // The loop only gets here when it ran to the end: after a full chunk, or after any chunk when
  // keep_records is set. A short read without records returns above without pausing. With a
  // read_chunk of 1000 and a pause of 50, the server reads up to 1000 bytes, then waits 50 ms.
  if (paced && options_.read_pause_ms > 0) {
    conn->read_paused = true;
    conn->next_read = Clock::now() + std::chrono::milliseconds(options_.read_pause_ms);
  }
}

// Until the handshake succeeds, each call only advances it. A failure ends TLS and drops the
// connection, but any alert in wbio still goes out. Bytes written before the handshake ended are
// sent first. SSL_read then drains every complete record in rbio until it wants more input.
void WsTestServer::DriveTls(Connection* conn) {
  if (conn->tls_dead)
    return;
  SSL* ssl = conn->ssl.get();
  if (!conn->tls_done) {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl);
    if (ret != 1) {
      int err = SSL_get_error(ssl, ret);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // The client gave up (an alert) or sent something else than TLS: send
        // our alert, if any, and hang up.
        conn->tls_dead = true;
        conn->drop = true;
      }
      conn->out += DrainBio(conn->wbio);
      return;
    }
    conn->tls_done = true;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ++tls_handshakes_;
    }
    if (!conn->pending_app.empty()) {
      std::string pending;
      pending.swap(conn->pending_app);
      SSL_write(ssl, pending.data(), static_cast<int>(pending.size()));
    }
  }
  char buf[kReadChunk];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) {
      int err = SSL_get_error(ssl, n);
      // close_notify from the client, or a broken record.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        conn->tls_dead = true;
      if (err == SSL_ERROR_ZERO_RETURN) {
        conn->close_notify_seen = true;
        {
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          ++close_notifies_;
        }
        MarkTime(conn, &WsEndTimes::close_notify);
        EndAfterClientsEnd(conn);
      }
      break;
    }
    conn->in.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bytes_received_ += static_cast<size_t>(n);
  }
  conn->out += DrainBio(conn->wbio);
}

// Until the upgrade request ends, the loop looks for the blank line. Bytes after it stay in `in`
// and are parsed as frames in the same loop. More than 64 KiB without the end of the request drops
// the connection.
void WsTestServer::ProcessInput(Connection* conn) {
  while (!conn->dead && !conn->drop && conn->in_pos < conn->in.size()) {
    if (!conn->upgraded) {
      size_t end = conn->in.find("\r\n\r\n", conn->in_pos);
      if (end == std::string::npos) {
        if (conn->in.size() - conn->in_pos > kMaxRequest)
          conn->drop = true;
        break;
      }
      HandleRequest(conn, end + 4);
      continue;
    }
    WsFrame frame;
    size_t consumed = 0;
    // DecodeWsFrame uses its default payload limit here; a frame over that limit drops the
    // connection.
    WsDecode result = DecodeWsFrame(conn->in.data() + conn->in_pos, conn->in.size() - conn->in_pos,
                                    &frame, &consumed);
    if (result == WsDecode::kNeedMore)
      break;
    if (result == WsDecode::kTooLarge) {
      conn->drop = true;
      break;
    }
    conn->in_pos += consumed;
    HandleFrame(conn, std::move(frame));
  }
  // Handled bytes go once per pass, not once per frame.
  conn->in.erase(0, conn->in_pos);
  conn->in_pos = 0;
}

void WsTestServer::HandleRequest(Connection* conn, size_t end) {
  // The request text runs from in_pos through the blank line.
  WsUpgradeRequest req = ParseRequest(conn->in.substr(conn->in_pos, end - conn->in_pos));
  req.connection = conn->id;
  conn->in_pos = end;
  // kNone and kClose still set upgraded, so any later bytes are parsed as frames.
  conn->upgraded = true;
  // The answer and the record are one step for the accessors.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const WsHandshakeOptions hs = config_.handshake;
  std::string accept = WsAcceptFor(req.Header("Sec-WebSocket-Key"));
  std::string status = "HTTP/1.1 101 " + hs.reason;
  std::string upgrade_key = "Upgrade";
  std::string connection_key = "Connection";
  std::string accept_key = "Sec-WebSocket-Accept";
  std::string response;
  // This first switch only changes parts of the normal answer; the second switch picks the kind of
  // answer.
  switch (hs.reply) {
    case WsHandshakeReply::kStatus200:
      status = "HTTP/1.1 200 OK";
      break;
    case WsHandshakeReply::kHttp10:
      status = "HTTP/1.0 101 Switching Protocols";
      break;
    case WsHandshakeReply::kLowerCaseNames:
      upgrade_key = "upgrade";
      connection_key = "connection";
      accept_key = "sec-websocket-accept";
      break;
    case WsHandshakeReply::kWrongAccept:
      accept = WsAcceptFor(req.Header("Sec-WebSocket-Key") + "x");
      break;
    default:
      break;
  }
  switch (hs.reply) {
    case WsHandshakeReply::kCustom: {
      response = hs.custom_response;
      const std::string placeholder = "{accept}";
      for (size_t at = response.find(placeholder); at != std::string::npos;
           at = response.find(placeholder, at + accept.size())) {
        response.replace(at, placeholder.size(), accept);
      }
      break;
    }
    case WsHandshakeReply::kNone:
      break;
    case WsHandshakeReply::kClose:
      // No answer is sent, and the stream ends as soon as `out` is empty.
      conn->fin_pending = true;
      break;
    default:
      response = status + "\r\n" + upgrade_key + ": websocket\r\n" + connection_key +
                 ": Upgrade\r\n" + accept_key + ": " + accept + "\r\n" + hs.extra_headers + "\r\n";
      break;
  }
  if (!response.empty()) {
    response += hs.trailing_bytes;
    // A split_first of 0, or of the full size or more, means no split. For a 129-byte answer split
    // at 10, 10 bytes go now and 119 later. A delay of 0 or more makes the rest timed; a negative
    // delay holds it.
    if (hs.split_first > 0 && hs.split_first < response.size()) {
      conn->rest = response.substr(hs.split_first);
      response.resize(hs.split_first);
      if (hs.split_delay_ms >= 0) {
        conn->rest_timed = true;
        conn->rest_at = Clock::now() + std::chrono::milliseconds(hs.split_delay_ms);
      } else {
        conn->rest_held = true;
      }
    }
    Write(conn, response);
  }
  Flush(conn);
  // The request is recorded whichever answer it got, including none.
  upgrade_requests_.push_back(std::move(req));
}

// Only text frames count as a login or an echo. Continuation, binary and other opcodes are
// recorded but get no answer. The first text on a connection is the login and is never echoed.
// While silent, frames are still recorded but nothing is answered.
void WsTestServer::HandleFrame(Connection* conn, WsFrame frame) {
  frame.connection = conn->id;
  // The answer and the record are one step for the accessors.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Config& config = config_;
  const bool answer = !config.silent;
  bool is_login = false;
  bool is_text = false;
  switch (frame.opcode) {
    case kWsOpText:
      if (!conn->logged_in) {
        conn->logged_in = true;
        is_login = true;
        if (answer && config.send_login_reply)
          Write(conn, EncodeText(config.login_reply, config.login_reply_options));
        // When read_after_login is off, reading stops here, and ReadSocket returns before the next
        // chunk.
        conn->reading_stopped = !options_.read_after_login;
        if (config.ping_interval_ms > 0) {
          conn->ping_scheduled = true;
          conn->next_ping = Clock::now() + std::chrono::milliseconds(config.ping_interval_ms);
        }
      } else {
        is_text = true;
        if (answer && config.echo) {
          WsFrameToSend echo;
          // Without records the payload is needed no more.
          if (options_.keep_records)
            echo.payload = frame.payload;
          else
            echo.payload = std::move(frame.payload);
          Write(conn, EncodeWsFrame(echo));
        }
      }
      break;
    case kWsOpPing:
      if (answer && config.answer_pings) {
        WsFrameToSend pong;
        pong.opcode = kWsOpPong;
        pong.payload = frame.payload;
        Write(conn, EncodeWsFrame(pong));
      }
      break;
    case kWsOpPong:
      // A pong is compared with the oldest unanswered ping. A pong that arrives with no ping
      // pending is ignored and not counted as a mismatch.
      if (!conn->unanswered_pings.empty()) {
        const bool matches = frame.payload == conn->unanswered_pings.front();
        conn->unanswered_pings.pop_front();
        if (!matches) {
          ++pong_mismatches_;
          if (options_.strict_pongs && conn->Writable()) {
            WsFrameToSend close_frame;
            close_frame.opcode = kWsOpClose;
            // Under strict_pongs, a mismatch sends close status 1002 and then ends the stream once
            // `out` drains.
            close_frame.payload = WsClosePayload(1002, "");
            Write(conn, EncodeWsFrame(close_frame));
            conn->close_sent = true;
            conn->fin_pending = true;
          }
        }
      }
      break;
    case kWsOpClose:
      MarkTime(conn, &WsEndTimes::close_frame);
      // The answer to our own close ends the closing handshake.
      if (conn->close_sent) {
        conn->fin_pending = options_.end_after_close;
      } else if (answer && options_.answer_close && conn->Writable()) {
        WsFrameToSend close_frame;
        close_frame.opcode = kWsOpClose;
        // The answer echoes only the status code, the first two bytes, and drops the client's
        // reason text.
        close_frame.payload = frame.payload.substr(0, 2);
        Write(conn, EncodeWsFrame(close_frame));
        MarkTime(conn, &WsEndTimes::close_answered);
        if (conn->ssl && options_.end_after_close_notify) {
          conn->awaiting_client_end = true;
          if (options_.close_notify_first)
            SendCloseNotify(conn);
          // The client's close_notify may have come with its close frame.
          EndAfterClientsEnd(conn);
        } else {
          conn->fin_pending = options_.end_after_close;
        }
      }
      break;
    default:
      break;
  }
  // Without keep_records nothing is stored, and the ping and pong counters stay at 0.
  if (!options_.keep_records)
    return;
  Flush(conn);
  if (is_login)
    logins_.push_back(frame.payload);
  if (is_text)
    texts_.push_back(frame.payload);
  if (frame.opcode == kWsOpPing)
    ++pings_received_;
  if (frame.opcode == kWsOpPong)
    ++pongs_received_;
  frames_.push_back(std::move(frame));
}

// Each timer that is not due yet lowers poll()'s timeout, so the loop wakes in time for it. With a
// 1000 ms interval, a ping sent at t schedules the next one at t + 1000, and poll() waits at most
// 1001 ms.
void WsTestServer::RunTimers(Connection* conn, int* timeout_ms) {
  if (conn->dead)
    return;
  const auto now = Clock::now();
  if (conn->read_paused) {
    if (now >= conn->next_read)
      conn->read_paused = false;
    else
      LowerTimeout(timeout_ms, MsUntil(conn->next_read, now));
  }
  if (conn->rest_timed) {
    if (now >= conn->rest_at) {
      conn->rest_timed = false;
      Write(conn, conn->rest);
      conn->rest.clear();
    } else {
      LowerTimeout(timeout_ms, MsUntil(conn->rest_at, now));
    }
  }
  if (conn->ping_scheduled && conn->Writable()) {
    if (now >= conn->next_ping) {
      const Config config = ConfigSnapshot();
      // An interval set to 0 or less since scheduling ends the pings on this connection.
      if (config.ping_interval_ms <= 0) {
        conn->ping_scheduled = false;
        return;
      }
      // While silent, the ping is skipped but the schedule keeps running.
      if (!config.silent) {
        WsFrameToSend ping;
        ping.opcode = kWsOpPing;
        ping.payload = config.ping_payload;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Write(conn, EncodeWsFrame(ping));
        Flush(conn);
        conn->unanswered_pings.push_back(ping.payload);
        ++pings_sent_;
      }
      conn->next_ping = now + std::chrono::milliseconds(config.ping_interval_ms);
    }
    LowerTimeout(timeout_ms, MsUntil(conn->next_ping, now));
  }
}

// pushes_sent_ numbers the pushes across all connections. Up to kStreamBurst pushes go out per
// call, each only after `out` is empty, so a full socket stops the burst. stream_waiting_ then
// tells tests that a push is still queued.
void WsTestServer::Stream(Connection* conn) {
  if (conn->stream_size == 0)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!conn->Writable()) {
    // Nothing more can reach the client.
    conn->stream_size = 0;
    stream_waiting_ = false;
    return;
  }
  // Whole pushes only, each once the one before has gone into the socket: what the
  // server answers meanwhile is queued behind the push being written, not inside it.
  for (int i = 0; i < kStreamBurst && conn->out.empty() && conn->Writable(); ++i) {
    WsFrameToSend push;
    push.payload = NumberedText(kWsPushKey, pushes_sent_, conn->stream_size);
    Write(conn, EncodeWsFrame(push));
    ++pushes_sent_;
    Flush(conn);
  }
  stream_waiting_ = !conn->out.empty();
}

void WsTestServer::Write(Connection* conn, const std::string& bytes) {
  // Once the server's close_notify has gone, nothing more is written.
  if (bytes.empty() || conn->dead || conn->write_shut || conn->own_close_notify_sent)
    return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // bytes_sent_ counts application bytes before any TLS framing.
    bytes_sent_ += bytes.size();
  }
  if (!conn->ssl) {
    conn->out += bytes;
    return;
  }
  if (!conn->tls_done) {
    // DriveTls writes these bytes into the session once the handshake ends.
    conn->pending_app += bytes;
    return;
  }
  // The memory BIO takes every byte, so SSL_write never comes back short.
  if (SSL_write(conn->ssl.get(), bytes.data(), static_cast<int>(bytes.size())) !=
      static_cast<int>(bytes.size()))
    ADD_FAILURE() << "server SSL_write failed";
  conn->out += DrainBio(conn->wbio);
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A partial
// send erases only the sent prefix. The FIN and the reset wait until `out` is empty, and
// write_shut keeps the FIN from being counted twice.
void WsTestServer::Flush(Connection* conn) {
  if (conn->dead)
    return;
  while (!conn->out.empty() && !conn->write_shut) {
    ssize_t n = send(conn->fd, conn->out.data(), conn->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;
      // The client is gone; nothing more can reach it.
      const int error = errno;
      conn->out.clear();
      MarkPeerClosed(conn, error);
      return;
    }
    conn->out.erase(0, static_cast<size_t>(n));
  }
  if (conn->out.empty() && conn->fin_pending && !conn->write_shut) {
    shutdown(conn->fd, SHUT_WR);
    conn->write_shut = true;
    MarkTime(conn, &WsEndTimes::fin_sent);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++fins_sent_;
  }
  if (conn->out.empty() && conn->reset_pending)
    Reset(conn);
}

// Only the first call counts. Marking the peer closed can end a closing handshake that waits in
// EndAfterClientsEnd. close_notify_ends_ counts the streams that ended after the client's
// close_notify.
void WsTestServer::MarkPeerClosed(Connection* conn, int error) {
  if (conn->peer_closed)
    return;
  conn->peer_closed = true;
  MarkTime(conn, &WsEndTimes::peer_end);
  EndAfterClientsEnd(conn);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++peer_closes_;
  if (error == ECONNRESET) {
    ++peer_resets_;
    end_times_[conn->id - 1].peer_reset = true;
  }
  if (conn->close_notify_seen)
    ++close_notify_ends_;
}

// SSL_shutdown puts the close_notify into wbio. After this, Write refuses bytes and Writable is
// false.
void WsTestServer::SendCloseNotify(Connection* conn) {
  if (!conn->ssl || !conn->tls_done || conn->own_close_notify_sent)
    return;
  conn->own_close_notify_sent = true;
  ERR_clear_error();
  SSL_shutdown(conn->ssl.get());
  conn->out += DrainBio(conn->wbio);
  MarkTime(conn, &WsEndTimes::own_close_notify);
}

// Acts only while the connection waits for the client's end, and only once either a close_notify
// or the end of the stream has come.
void WsTestServer::EndAfterClientsEnd(Connection* conn) {
  if (!conn->awaiting_client_end || (!conn->close_notify_seen && !conn->peer_closed))
    return;
  conn->awaiting_client_end = false;
  // A close_notify is answered with one; a stream the client cut gets none.
  if (conn->close_notify_seen)
    SendCloseNotify(conn);
  conn->fin_pending = options_.end_after_close;
}

// A default time_point means the time is not set yet, so only the first event of each kind is
// kept. The member pointer picks which field to set.
void WsTestServer::MarkTime(Connection* conn, WsEndTimes::Clock::time_point WsEndTimes::*field) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  WsEndTimes::Clock::time_point& at = end_times_[conn->id - 1].*field;
  if (at == WsEndTimes::Clock::time_point())
    at = Clock::now();
}

// Every accessor takes mutex_ and returns a copy, so a test sees values the server thread is not
// changing at that moment.
size_t WsTestServer::connections() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return connections_;
}

size_t WsTestServer::close_notifies() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return close_notifies_;
}

size_t WsTestServer::close_notify_ends() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return close_notify_ends_;
}

// Counts connections that are accepted and not yet destroyed; the Connection destructor lowers it.
size_t WsTestServer::open_connections() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return open_connections_;
}

size_t WsTestServer::pong_mismatches() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pong_mismatches_;
}

size_t WsTestServer::peer_closes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return peer_closes_;
}

size_t WsTestServer::peer_resets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return peer_resets_;
}

size_t WsTestServer::fins_sent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fins_sent_;
}

size_t WsTestServer::resets_sent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resets_sent_;
}

size_t WsTestServer::tls_handshakes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tls_handshakes_;
}

std::string WsTestServer::sni() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sni_;
}

// The whole vector is copied; upgrade_count only takes its size.
std::vector<WsUpgradeRequest> WsTestServer::upgrade_requests() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return upgrade_requests_;
}

size_t WsTestServer::upgrade_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return upgrade_requests_.size();
}

std::vector<WsEndTimes> WsTestServer::end_times() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return end_times_;
}

// frames, logins, texts and their counts stay empty without keep_records.
std::vector<WsFrame> WsTestServer::frames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frames_;
}

size_t WsTestServer::frame_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frames_.size();
}

std::vector<std::string> WsTestServer::logins() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return logins_;
}

size_t WsTestServer::login_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return logins_.size();
}

std::vector<std::string> WsTestServer::texts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return texts_;
}

size_t WsTestServer::text_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return texts_.size();
}

// Like pings_received, this counts only while keep_records is set.
size_t WsTestServer::pongs_received() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pongs_received_;
}

size_t WsTestServer::pings_received() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pings_received_;
}

size_t WsTestServer::pings_sent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pings_sent_;
}

// The count covers pushes on all connections, not just the current stream.
size_t WsTestServer::pushes_sent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pushes_sent_;
}

bool WsTestServer::stream_waiting() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stream_waiting_;
}

// For TLS connections this counts decrypted bytes, not bytes on the wire.
size_t WsTestServer::bytes_received() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return bytes_received_;
}

size_t WsTestServer::bytes_sent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return bytes_sent_;
}

}  // namespace zek_test
