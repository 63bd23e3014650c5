/*
 * Serves WebSocket echo over plain TCP or TLS, one blocking thread per accepted connection.
 * Serve() reads the HTTP upgrade request, answers 101 with the value from WsAcceptFor(), then
 * parses frames out of an InBuffer. The first whole message gets kWsLoginOk, later messages are
 * echoed unmasked with their opcode, pings get pongs, and a close is answered and ends the
 * connection. Replies to every complete frame in the buffer go out in one write before the next
 * read. Stop() shuts down the listener and each connection socket so blocked calls return, joins
 * every thread, and only then closes the descriptors.
 */
#include "tests/support/ws_echo_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/tls_server_context.h"
#include "tests/support/ws_test_server.h"

namespace zek_test {
namespace {

// Each Fill() keeps at least this much room for one read.
constexpr size_t kReadChunk = 64 * 1024;
// Longer frames end the connection: no client being measured sends them.
constexpr uint64_t kLargestFrame = 64 * 1024 * 1024;

// One connection's bytes, over TCP or TLS, on a blocking socket.
class Stream {
 public:
  // Owns neither `fd` nor `ssl`: Serve() frees the session and Stop() closes the socket.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads at most `size` bytes into `to`: how many, 0 at the end or on an error.
  size_t Read(char* to, size_t size) {
    if (ssl_) {
      // SSL_read() takes an int length, hence the cap. A failed or ended TLS read gives 0, like
      // the socket's end.
      const int n = SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (;;) {
      const ssize_t n = recv(fd_, to, size, 0);
      if (n < 0 && errno == EINTR)
        continue;
      // Errors other than EINTR read as the end, which ends the connection.
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  bool Write(const std::string& bytes) {
    if (ssl_) {
      // Without partial writes, a blocking SSL_write takes all or fails.
      return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
    }
    const char* data = bytes.data();
    size_t left = bytes.size();
    // send() may take fewer bytes, so the rest is resent; any error fails the whole write.
    while (left > 0) {
      const ssize_t n = send(fd_, data, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  const int fd_;
  SSL* const ssl_;
};

// What was read and not yet taken, in one buffer that grows only for a longer frame.
class InBuffer {
 public:
  // Two chunks, so a chunk of unread bytes plus a new read fit without growing.
  InBuffer() : bytes_(2 * kReadChunk) {}

  const char* data() const { return bytes_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  void Take(size_t n) { begin_ += n; }

  // Reads once, with room for at least `whole` bytes from data(); false at the end.
  bool Fill(Stream* stream, size_t whole) {
    // With nothing unread, the buffer restarts at its front without a move.
    if (begin_ == end_)
      begin_ = end_ = 0;
    // Compacts when fewer than kReadChunk bytes are free at the tail or `whole` bytes would not
    // fit from begin_. It then grows to max(whole, unread + kReadChunk). Example: in 128 KiB with
    // begin_ at 100 KiB and end_ at 120 KiB, only 8 KiB are free, so the 20 KiB move to the front
    // and no growth is needed. Pointers from data() are stale afterwards.
    if (bytes_.size() - end_ < kReadChunk || bytes_.size() - begin_ < whole) {
      memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (bytes_.size() < std::max(whole, end_ + kReadChunk))
        bytes_.resize(std::max(whole, end_ + kReadChunk));
    }
    // The read fills the free tail, so one call can bring several frames.
    const size_t n = stream->Read(bytes_.data() + end_, bytes_.size() - end_);
    end_ += n;
    return n > 0;
  }

 private:
  std::vector<char> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Appends an unmasked frame's header: final, `opcode`, `length` bytes.
void AppendHeader(std::string* out, int opcode, uint64_t length) {
  char header[10];
  size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);
  // Example: a length of 300 is written as 126, then 0x01 0x2C, big-endian.
  if (length < 126) {
    header[n++] = static_cast<char>(length);
  } else if (length < 65536) {
    header[n++] = 126;
    header[n++] = static_cast<char>(length >> 8);
    header[n++] = static_cast<char>(length);
  } else {
    header[n++] = 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<char>(length >> shift);
  }
  out->append(header, n);
}

// Appends `length` bytes of `payload`, unmasked with `key` (4 bytes) unless null.
void AppendUnmasked(std::string* out, const char* payload, size_t length, const uint8_t* key) {
  // Only the copied bytes go through WsMask(), in place, leaving the earlier content of `out` as
  // it was.
  const size_t at = out->size();
  out->append(payload, length);
  if (key && length > 0)
    WsMask(&(*out)[at], length, key);
}

// The value of header `name` (any case) in an HTTP request's head; "" when absent.
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t name_length = strlen(name);
  // Lines are checked only after a CRLF, so the request line is never taken for a header.
  for (size_t line = head.find("\r\n"); line != std::string::npos;
       line = head.find("\r\n", line + 2)) {
    const size_t start = line + 2;
    // The size check keeps the ':' index inside `head`, and the name must be followed directly by
    // ':'.
    if (head.size() - start > name_length && head[start + name_length] == ':' &&
        strncasecmp(head.c_str() + start, name, name_length) == 0) {
      size_t value = start + name_length + 1;
      // The value runs to the next CRLF, which Serve() keeps at the end of `head`.
      while (value < head.size() && head[value] == ' ')
        ++value;
      return head.substr(value, head.find("\r\n", value) - value);
    }
  }
  return "";
}

}  // namespace

WsEchoServer::WsEchoServer(bool tls) : tls_(tls) {}

WsEchoServer::~WsEchoServer() {
  Stop();
}

bool WsEchoServer::Start() {
  if (tls_) {
    TestCertificate ca;
    TestCertificate leaf;
    ctx_ = MakeTlsServerContext("zekcore bench", {}, {"127.0.0.1"}, &ca, &leaf,
                                /*self_signed=*/true);
    if (!ctx_)
      return false;
    // A record in one read, not its header and then its body.
    SSL_CTX_set_read_ahead(ctx_.get(), 1);
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    return false;
  // sin_port stays 0, so bind() picks a free port, which getsockname() reads back.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Resetting to -1 makes Stop() treat the server as never started.
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Returns at once if already stopping or never started. The flag is set under the same lock that
// AcceptLoop() takes before adding a connection.
void WsEchoServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || listen_fd_ < 0)
      return;
    stopping_ = true;
  }
  // A listening socket shut down makes accept() fail at once.
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  // Closed only after the join, so accept() never runs on a closed descriptor.
  close(listen_fd_);
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A shut-down socket makes its thread's blocked read return 0, so Serve() returns and the
    // joins below end. Closing only after the joins means no descriptor number is reused while a
    // thread still holds it.
    for (int fd : fds_)
      shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
    fds.swap(fds_);
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int fd : fds)
    close(fd);
}

void WsEchoServer::AcceptLoop() {
  for (;;) {
    // Any error other than EINTR or ECONNABORTED ends the loop; Stop() brings one about by
    // shutting down the listener.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection accepted as Stop() begins is closed instead of getting a thread.
    if (stopping_) {
      close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// On any error it just returns: `fd` stays in `fds_` for Stop() to close, and the TLS session is
// freed with `ssl`.
void WsEchoServer::Serve(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  TlsPtr<SSL> ssl;
  if (tls_) {
    ssl.reset(SSL_new(ctx_.get()));
    // The handshake blocks on this thread; failure ends the connection.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
      return;
  }
  Stream stream(fd, ssl.get());
  InBuffer in;

  // The upgrade.
  std::string head;
  for (;;) {
    const std::string seen(in.data(), in.size());
    const size_t end = seen.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The final header's CRLF is kept for HeaderValue(). Frame bytes that came in the same read
      // stay in `in`.
      head = seen.substr(0, end + 2);
      in.Take(end + 4);
      break;
    }
    if (!in.Fill(&stream, 0))
      return;
  }
  if (!stream.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    WsAcceptFor(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n"))
    return;

  bool logged_in = false;
  std::string out;
  std::string message;  // a fragmented message so far, unmasked
  int message_opcode = kWsOpText;
  // The answer to a whole message: the login's reply first, then echoes.
  auto answer = [&](int opcode, const char* payload, size_t length, const uint8_t* key) {
    // The first whole message, whatever it holds, gets kWsLoginOk instead of an echo.
    if (!logged_in) {
      logged_in = true;
      AppendHeader(&out, kWsOpText, strlen(kWsLoginOk));
      out += kWsLoginOk;
      return;
    }
    AppendHeader(&out, opcode, length);
    AppendUnmasked(&out, payload, length, key);
  };
  for (;;) {
    // Set when a frame is cut off, so Fill() makes room for all of it.
    size_t whole = 0;  // the bytes of the frame that is not all here yet
    while (in.size() >= 2) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
      const bool fin = p[0] & 0x80;
      const int opcode = p[0] & 0x0F;
      const bool masked = p[1] & 0x80;
      uint64_t length = p[1] & 0x7F;
      size_t header = 2;
      if (length == 126) {
        if (in.size() < 4)
          break;
        length = (uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (length == 127) {
        if (in.size() < 10)
          break;
        length = 0;
        for (int i = 0; i < 8; ++i)
          length = (length << 8) | p[2 + i];
        header = 10;
      }
      // Checked before waiting for the payload, so a huge length never makes Fill() grow the
      // buffer to it.
      if (length > kLargestFrame)
        return;
      const uint8_t* key = masked ? p + header : nullptr;
      if (masked)
        header += 4;
      if (in.size() < header + length) {
        whole = header + static_cast<size_t>(length);
        break;
      }
      const char* payload = in.data() + header;
      const size_t size = static_cast<size_t>(length);
      if (opcode == kWsOpText || opcode == kWsOpBinary || opcode == kWsOpContinuation) {
        if (opcode != kWsOpContinuation)
          message_opcode = opcode;
        // A single-frame message is echoed from the buffer, unmasked as it is copied. Fragments
        // gather unmasked in `message`, so that echo gets no key.
        if (fin && opcode != kWsOpContinuation && message.empty()) {
          answer(opcode, payload, size, key);
        } else {
          AppendUnmasked(&message, payload, size, key);
          if (fin) {
            answer(message_opcode, message.data(), message.size(), nullptr);
            message.clear();
          }
        }
      } else if (opcode == kWsOpPing) {
        // A ping between fragments leaves `message` alone; the pong carries the same payload.
        AppendHeader(&out, kWsOpPong, size);
        AppendUnmasked(&out, payload, size, key);
      } else if (opcode == kWsOpClose) {
        // The reply carries at most the payload's first two bytes and goes out with any replies
        // still in `out`. close_notify follows only if that write succeeded.
        const size_t status = std::min<size_t>(size, 2);
        AppendHeader(&out, kWsOpClose, status);
        AppendUnmasked(&out, payload, status, key);
        if (stream.Write(out) && ssl)
          SSL_shutdown(ssl.get());
        shutdown(fd, SHUT_RDWR);
        return;
      }
      in.Take(header + size);
    }
    // One write covers the replies to every whole frame parsed since the last read.
    if (!out.empty()) {
      if (!stream.Write(out))
        return;
      out.clear();
    }
    if (!in.Fill(&stream, whole))
      return;
  }
}

}  // namespace zek_test
