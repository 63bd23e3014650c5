/*
 * Runs a loopback TLS server on one thread that multiplexes every connection through a single
 * poll() loop. Raw socket bytes go into each session's memory read BIO, and what the session
 * writes is queued for the socket. Each pass of Run() calls Service(), which reads raw bytes
 * (ReadRaw), advances the handshake and echo (DriveTls, with MaybeFault injecting the mode's
 * misbehaviour), then sends queued output (FlushOut). Counters and received bytes shared with the
 * test thread sit under `mutex_`, and each change notifies `changed_`. `conns_` belongs to the
 * server thread from Start() until Stop() has joined it, and a byte on the wake pipe makes poll()
 * return so stop and reading changes take effect.
 */
#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/err.h>

#include "tests/support/loopback_socket.h"
#include "tests/support/tls_ptr.h"
#include "tests/support/tls_server_context.h"

namespace zek_test {

namespace {

// Output waiting for the socket beyond which the server stops reading, so a
// client that does not read sees the server stop reading too.
constexpr size_t kMaxPendingOut = 256 * 1024;
// The size of one recv() and one SSL_read(); both buffers live on the stack.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

// Per-connection state, owned through `conns_`; FlushOut() acts on the *_after_flush flags only
// once `out` is empty.
struct TlsTestServer::Connection {
  // Set to -1 once FlushOut() has closed it for a reset, so the destructor does not close it
  // again.
  int fd = -1;
  zek_test::TlsPtr<SSL> ssl;
  BIO* rbio = nullptr;  // Owned by `ssl`.
  BIO* wbio = nullptr;  // Owned by `ssl`.
  // The first raw bytes, to tell TLS from plaintext.
  std::string head;
  // The raw bytes of the first record, in kCloseMidHandshake.
  std::string hello;
  // Set once two bytes are in `head`; later reads skip the check.
  bool head_checked = false;
  std::string out;  // Raw bytes waiting for the socket.
  bool handshake_done = false;
  // Decrypted application bytes of this connection, compared with fault_after_bytes in
  // MaybeFault().
  size_t app_in = 0;
  // The mode's fault has started; limits MaybeFault() and kGarbage's answer to one per connection.
  bool faulted = false;
  // No more TLS processing: the fault was sent or the session failed.
  bool tls_dead = false;
  // The client's close_notify has come.
  bool close_notify_seen = false;
  // The client's end of stream has been read.
  bool end_read = false;
  // Shut down the sending side once `out` is empty (kFin, kHalfClose).
  bool fin_after_flush = false;
  // Close with a zero linger once `out` is empty, sending RST.
  bool reset_after_flush = false;
  // faults_sent_ has already been counted for this connection.
  bool fault_counted = false;
  // SHUT_WR is done, and FlushOut() sends nothing more.
  bool write_shut = false;
  // Drop the connection once `out` is empty; set when the handshake fails.
  bool close_after_flush = false;
  // The client's end was read or a send failed: no more POLLIN, and the connection is dropped once
  // `out` drains.
  bool peer_closed = false;

  explicit Connection(TlsTestServer* server) : server(server) {}
  // Each Connection that Accept() creates, even one dropped during setup, passes through here,
  // which keeps open_connections_ in step with Accept()'s increment. `server` must still exist, so
  // `conns_` is cleared at the end of Run() and in Stop().
  ~Connection() {
    if (fd >= 0)
      close(fd);
    std::lock_guard<std::mutex> lock(server->mutex_);
    --server->open_connections_;
    server->changed_.notify_all();
  }

  TlsTestServer* const server;
};

TlsTestServer::TlsTestServer() : TlsTestServer(Options()) {}

// `reading_` starts from the option, so the first pass of Run() already honours it.
TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  reading_ = options_.reading;
}

TlsTestServer::~TlsTestServer() {
  Stop();
}

bool TlsTestServer::Start() {
  ctx_ = MakeTlsServerContext(options_.common_name, options_.dns_names, options_.ip_addresses, &ca_,
                              &leaf_);
  if (!ctx_)
    return false;
  // The callback finds the server through the app data that Accept() sets on each session and
  // records the name from the latest ClientHello. Returning OK lets the handshake go on whether or
  // not a name was sent. The unary + turns the captureless lambda into the function pointer the C
  // API takes.
  SSL_CTX_set_tlsext_servername_callback(
      ctx_.get(), +[](SSL* ssl, int*, void*) -> int {
        TlsTestServer* self = static_cast<TlsTestServer*>(SSL_get_app_data(ssl));
        std::string name;
        const bool present = RequestedServerName(ssl, &name);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sni_seen_ = present;
        self->sni_ = name;
        self->changed_.notify_all();
        return SSL_TLSEXT_ERR_OK;
      });

  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set before listen() so that accepted sockets inherit them and the window
  // is announced accordingly.
  if (options_.receive_buffer > 0)
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
               sizeof(options_.receive_buffer));
  if (options_.send_buffer > 0)
    setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer,
               sizeof(options_.send_buffer));
  // A port of 0 counts as failure here.
  port_ = BindLoopback(listen_fd_);
  // The listener is nonblocking, so Run() can call Accept() until accept() would block.
  if (port_ == 0 || listen(listen_fd_, 16) != 0 || !SetNonBlocking(listen_fd_)) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << strerror(errno);
    return false;
  }
  // Both ends are nonblocking: Run() drains the read end until it would block, and Wake() must not
  // block on a full pipe.
  if (pipe(wake_fds_) != 0 || !SetNonBlocking(wake_fds_[0]) || !SetNonBlocking(wake_fds_[1])) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Run() checks `stop_` at the top of each pass, and Wake() breaks poll() so the check comes at
// once. Only after the join may this thread clear `conns_`. A second call finds no joinable thread
// and the descriptors already at -1, so it does nothing.
void TlsTestServer::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  conns_.clear();
  for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// The wake-up lets the new value take effect: it changes which connections ask for POLLIN, and
// DriveTls() then reads records that waited in the read BIO.
void TlsTestServer::SetReading(bool reading) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = reading;
  }
  Wake();
}

void TlsTestServer::Wake() {
  char byte = 1;
  // A full pipe already holds a wake-up.
  ssize_t ignored = write(wake_fds_[1], &byte, 1);
  (void)ignored;
}

size_t TlsTestServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t TlsTestServer::open_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_connections_;
}

size_t TlsTestServer::handshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

size_t TlsTestServer::peer_closes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_closes_;
}

size_t TlsTestServer::close_notify_ends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_notify_ends_;
}

std::string TlsTestServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t TlsTestServer::received_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

size_t TlsTestServer::sent_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_size_;
}

size_t TlsTestServer::faults_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_sent_;
}

size_t TlsTestServer::raw_received_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_received_size_;
}

bool TlsTestServer::plaintext_seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plaintext_seen_;
}

bool TlsTestServer::sni_seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sni_seen_;
}

std::string TlsTestServer::sni() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sni_;
}

// With a predicate, wait_for returns the predicate's value at the deadline, so false means fewer
// than `n` bytes came in time. received_ is cumulative over all connections.
bool TlsTestServer::WaitForReceived(size_t n, int limit_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                           [&] { return received_.size() >= n; });
}

// Each pass reads `stop_` and `reading_` once under the lock and rebuilds the poll set: index 0 is
// the wake pipe, 1 the listener, and 2 onwards the connections in `conns_` order.
void TlsTestServer::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    bool reading;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_)
        break;
      reading = reading_;
    }
    fds.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& conn : conns_) {
      short events = 0;
      // Raw input is wanted before the handshake to finish it, and after the session is dead to
      // see the client's end of stream, even while reading is paused.
      bool wants_input = !conn->handshake_done || reading || conn->tls_dead;
      if (!conn->peer_closed && wants_input && conn->out.size() < kMaxPendingOut)
        events |= POLLIN;
      if (!conn->out.empty())
        events |= POLLOUT;
      fds.push_back({conn->fd, events, 0});
    }
    // On EINTR the revents stay 0 as set, so this pass services each connection without input and
    // loops.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    // The pipe's contents carry nothing. Draining all of it keeps poll() from returning at once on
    // the next pass.
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_fds_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // Accept() is false only when accept() fails, normally with EAGAIN on the nonblocking
    // listener, so this takes every pending connection.
    if (fds[1].revents & POLLIN) {
      while (Accept()) {
      }
    }
    // Connections accepted just now have no entry in `fds` yet.
    size_t polled = fds.size() - 2;
    // Every connection is serviced on each pass, even without events, so work freed by
    // SetReading() or a fault still moves. Erasing from `fds` alongside `conns_` keeps fds[i + 2]
    // matched with conns_[i]. Example: with three polled connections, dropping conns_[1] also
    // erases fds[3], so the old conns_[2], now at index 1, reads fds[3], its own entry.
    for (size_t i = 0; i < conns_.size();) {
      short revents = i < polled ? fds[i + 2].revents : 0;
      if (Service(conns_[i].get(), revents)) {
        ++i;
      } else {
        conns_.erase(conns_.begin() + i);
        if (i < polled) {
          fds.erase(fds.begin() + 2 + i);
          --polled;
        }
      }
    }
  }
  // The connections are destroyed on the server thread, closing their sockets and lowering
  // open_connections_.
  conns_.clear();
}

// Returns true for each connection taken, even when its setup fails. The Connection then dies at
// the end of this call, closing the socket and undoing the open count, so Run() keeps accepting.
bool TlsTestServer::Accept() {
  int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0)
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before setup, so connections() includes connections dropped during setup.
    ++connections_;
    ++open_connections_;
    changed_.notify_all();
  }
  auto conn = std::make_unique<Connection>(this);
  conn->fd = fd;
  // Small answers go out at once instead of waiting for the client's ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!SetNonBlocking(fd)) {
    ADD_FAILURE() << "fcntl: " << strerror(errno);
    return true;
  }
  conn->ssl.reset(SSL_new(ctx_.get()));
  conn->rbio = BIO_new(BIO_s_mem());
  conn->wbio = BIO_new(BIO_s_mem());
  if (!conn->ssl || !conn->rbio || !conn->wbio) {
    ADD_FAILURE() << "cannot make a server TLS session";
    BIO_free(conn->rbio);
    BIO_free(conn->wbio);
    return true;
  }
  // The session takes over both BIOs, so Connection never frees `rbio` or `wbio` itself.
  SSL_set_bio(conn->ssl.get(), conn->rbio, conn->wbio);
  // In the server role, the first SSL_do_handshake() in DriveTls() waits for the ClientHello.
  SSL_set_accept_state(conn->ssl.get());
  // Read back by the server-name callback set in Start().
  SSL_set_app_data(conn->ssl.get(), this);
  conns_.push_back(std::move(conn));
  return true;
}

// DriveTls() runs after ReadRaw(), so bytes read on this pass reach the session first. The end of
// stream is recorded only after that, so a close_notify in the final bytes sets close_notify_seen
// before MarkPeerClosed() counts it. A false from any step drops the connection.
bool TlsTestServer::Service(Connection* conn, short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    if (!ReadRaw(conn))
      return false;
  }
  if (!DriveTls(conn))
    return false;
  if (conn->end_read)
    MarkPeerClosed(conn);
  if (!FlushOut(conn))
    return false;
  // A client that went away gets no more service once its answers are out.
  return !(conn->peer_closed && conn->out.empty());
}

// Counts each connection at most once, whether the end came from a read or from a failed send.
void TlsTestServer::MarkPeerClosed(Connection* conn) {
  if (conn->peer_closed)
    return;
  conn->peer_closed = true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++peer_closes_;
  if (conn->close_notify_seen)
    ++close_notify_ends_;
  changed_.notify_all();
}

// Reads until the socket would block, the stream ends, or output backs up. It returns false only
// in kCloseMidHandshake, to drop the connection.
bool TlsTestServer::ReadRaw(Connection* conn) {
  if (conn->peer_closed || conn->end_read)
    return true;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = recv(conn->fd, buf, sizeof(buf), 0);
    // EINTR ends this call like EAGAIN; the next pass of Run() reads again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return true;
    // Both 0 (the client's FIN) and errors such as a reset end reading.
    if (n <= 0) {
      // Recorded once the bytes before the end have been through the session.
      conn->end_read = true;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raw_received_size_ += static_cast<size_t>(n);
      if (!conn->head_checked) {
        // At most five bytes are kept, and a one-byte first read leaves the check to a later read.
        conn->head.append(buf, std::min<size_t>(static_cast<size_t>(n), 5));
        // A TLS stream starts with a handshake record: type 22, version 3.x.
        if (conn->head.size() >= 2) {
          conn->head_checked = true;
          if (static_cast<uint8_t>(conn->head[0]) != 0x16 ||
              static_cast<uint8_t>(conn->head[1]) != 0x03)
            plaintext_seen_ = true;
        }
      }
      changed_.notify_all();
    }
    switch (options_.mode) {
      case Mode::kCloseMidHandshake: {
        // Wait for the whole first record, then hang up without a word.
        conn->hello.append(buf, static_cast<size_t>(n));
        if (conn->hello.size() >= 5) {
          // The record length is the big-endian value in header bytes 3 and 4. Example: 16 03 01
          // 00 c8 gives 200, so the connection is dropped once 205 bytes have come.
          size_t record =
              (static_cast<uint8_t>(conn->hello[3]) << 8) | static_cast<uint8_t>(conn->hello[4]);
          if (conn->hello.size() >= 5 + record)
            return false;
        }
        continue;
      }
      case Mode::kSilent:
        // Input is discarded without reaching the session, so the handshake never advances.
        continue;
      // The answer is queued once, and tls_dead keeps the session out of it. Later bytes are read
      // and discarded, so the client's end can still be seen.
      case Mode::kGarbage:
        if (!conn->faulted) {
          conn->faulted = true;
          conn->tls_dead = true;
          QueueRaw(conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        }
        continue;
      default:
        break;
    }
    // Once the session is dead, input is read only to notice the end of stream.
    if (!conn->tls_dead)
      BIO_write(conn->rbio, buf, static_cast<int>(n));
    // Further bytes stay in the kernel while output backs up, so the client's sends stall too.
    if (conn->out.size() >= kMaxPendingOut)
      return true;
  }
}

// Before the handshake finishes, each call makes one SSL_do_handshake() attempt on what the read
// BIO holds and queues what it wrote. A call that completes the handshake goes straight on to
// application data.
bool TlsTestServer::DriveTls(Connection* conn) {
  if (conn->tls_dead)
    return true;
  SSL* ssl = conn->ssl.get();
  if (!conn->handshake_done) {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl);
    if (ret == 1) {
      conn->handshake_done = true;
      std::lock_guard<std::mutex> lock(mutex_);
      ++handshakes_;
      changed_.notify_all();
    } else {
      int err = SSL_get_error(ssl, ret);
      // WANT_READ and WANT_WRITE only mean more input is needed; anything else ends the session.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // The client gave up (an alert) or sent something that is not TLS:
        // send our alert, if any, and hang up.
        conn->tls_dead = true;
        conn->close_after_flush = true;
      }
      QueueRaw(conn, DrainBio(conn->wbio));
      return true;
    }
  }
  // Called here as well as after each echo, so a fault_after_bytes of 0 fires right after the
  // handshake.
  MaybeFault(conn);
  bool reading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading = reading_;
  }
  char buf[kReadChunk];
  // While reading is paused, records wait in the read BIO until SetReading(true).
  while (!conn->tls_dead && reading && conn->out.size() < kMaxPendingOut) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) {
      int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // close_notify from the client, or a broken record.
        conn->tls_dead = true;
      }
      // Only ZERO_RETURN sets close_notify_seen; a broken record ends the session without it.
      if (err == SSL_ERROR_ZERO_RETURN)
        conn->close_notify_seen = true;
      break;
    }
    conn->app_in += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    // The memory BIO takes every byte, so SSL_write never comes back short.
    const int record =
        options_.echo_record_size > 0
            ? static_cast<int>(std::min<size_t>(options_.echo_record_size, kReadChunk))
            : n;
    // Example: with echo_record_size 100 and a read of 250 bytes, records of 100, 100 and 50 bytes
    // go out. A size above kReadChunk is capped to kReadChunk.
    for (int offset = 0; offset < n; offset += record) {
      const int piece = std::min(record, n - offset);
      if (SSL_write(ssl, buf + offset, piece) != piece) {
        ADD_FAILURE() << "server SSL_write failed";
        return false;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts the plaintext echoed, not the bytes on the wire.
      sent_size_ += static_cast<size_t>(n);
    }
    // The fault follows the echo that crossed fault_after_bytes.
    MaybeFault(conn);
  }
  QueueRaw(conn, DrainBio(conn->wbio));
  return true;
}

// Fires at most once per connection, after the handshake and once app_in reaches
// fault_after_bytes. Modes without such a fault do nothing. Each fault first queues the echoes
// already in the write BIO, so they precede it.
void TlsTestServer::MaybeFault(Connection* conn) {
  if (conn->faulted || !conn->handshake_done || conn->app_in < options_.fault_after_bytes)
    return;
  switch (options_.mode) {
    case Mode::kCorruptRecord: {
      conn->faulted = true;
      conn->tls_dead = true;
      QueueRaw(conn, DrainBio(conn->wbio));
      // An application-data record whose contents cannot authenticate.
      std::string record = {0x17, 0x03, 0x03, 0x00, 0x30};
      record.append(0x30, '\x5a');
      QueueRaw(conn, record);
      break;
    }
    case Mode::kCloseNotify:
      conn->faulted = true;
      conn->tls_dead = true;
      // SSL_shutdown() writes close_notify into the write BIO. No flush flag is set, so the socket
      // stays open.
      SSL_shutdown(conn->ssl.get());
      QueueRaw(conn, DrainBio(conn->wbio));
      break;
    // Unlike kFin, the session stays alive, so reading and decrypting go on to the client's end.
    case Mode::kHalfClose:
      conn->faulted = true;
      QueueRaw(conn, DrainBio(conn->wbio));
      conn->fin_after_flush = true;
      break;
    case Mode::kFin:
      conn->faulted = true;
      conn->tls_dead = true;
      QueueRaw(conn, DrainBio(conn->wbio));
      conn->fin_after_flush = true;
      break;
    case Mode::kReset:
      conn->faulted = true;
      conn->tls_dead = true;
      QueueRaw(conn, DrainBio(conn->wbio));
      conn->reset_after_flush = true;
      break;
    default:
      break;
  }
}

void TlsTestServer::QueueRaw(Connection* conn, const std::string& bytes) {
  conn->out.append(bytes);
}

// Sends until the queue empties or the socket would block. The after-flush flags are acted on only
// with an empty queue, so a FIN, reset or drop follows every byte queued before it. False means
// the connection should be dropped.
bool TlsTestServer::FlushOut(Connection* conn) {
  while (!conn->out.empty() && !conn->write_shut) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, handled below, instead of SIGPIPE.
    ssize_t n = send(conn->fd, conn->out.data(), conn->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return true;
      // The client is gone; nothing more can reach it.
      conn->out.clear();
      MarkPeerClosed(conn);
      return true;
    }
    // After a partial send, the rest stays at the front of `out`.
    conn->out.erase(0, static_cast<size_t>(n));
  }
  if (!conn->out.empty())
    return true;
  bool keep = !conn->close_after_flush;
  if (conn->fin_after_flush && !conn->write_shut) {
    shutdown(conn->fd, SHUT_WR);
    conn->write_shut = true;
  }
  if (conn->reset_after_flush) {
    // A zero linger time turns close() into an RST.
    linger lg = {1, 0};
    setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(conn->fd);
    conn->fd = -1;
    keep = false;
  }
  // faults_sent_ rises only here, after the fault's bytes and its FIN or reset are out.
  if (conn->faulted && !conn->fault_counted) {
    conn->fault_counted = true;
    std::lock_guard<std::mutex> lock(mutex_);
    ++faults_sent_;
    changed_.notify_all();
  }
  return keep;
}

}  // namespace zek_test
