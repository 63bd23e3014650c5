/*
 * Relays each accepted loopback connection to the target through two delayed one-way links, driven
 * as a PeerLoop. AddPollFds asks to read from senders whose link has room and to write to blocked
 * receivers. PollTimeoutMs makes poll wake when the earliest chunk falls due. OnReady reads into a
 * direction's deque of timestamped chunks, or clears its blocked flag. AfterPoll delivers what is
 * due and ends reset or finished pairs. Pair state stays on the peer thread; only the two counters
 * are read from other threads, under mutex_.
 */
#include "tests/support/tcp_delay_relay.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

namespace zek_test {

namespace {

// The most one recv takes, and the size of Read's stack buffer, so no chunk on the link is ever
// larger.
constexpr size_t kReadChunk = 64 * 1024;

void NoDelay(int fd) {
  // What the relay passes on goes out at once, as it would leave the link.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

TcpDelayRelay::TcpDelayRelay(uint16_t target_port, int delay_ms, size_t window)
    : target_port_(target_port), delay_(delay_ms), window_(std::max<size_t>(window, 1)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listen_fd_, 0);
  port_ = BindLoopback(listen_fd_);
  EXPECT_EQ(0, listen(listen_fd_, 16));
  // Non-blocking, so an accept4 that finds nothing after a spurious wake-up just fails with EAGAIN
  // and Accept returns.
  EXPECT_TRUE(SetNonBlocking(listen_fd_));
  StartLoop();
}

TcpDelayRelay::~TcpDelayRelay() {
  // pairs_ belongs to the peer thread, so the pairs are closed only after Stop.
  Stop();
  for (const auto& pair : pairs_)
    Close(pair.get(), false);
  close(listen_fd_);
}

size_t TcpDelayRelay::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t TcpDelayRelay::open_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_connections_;
}

void TcpDelayRelay::AddPollFds(std::vector<pollfd>* fds) {
  fds->push_back(pollfd{listen_fd_, POLLIN, 0});
  for (const auto& pair : pairs_) {
    for (const Direction& way : pair->way) {
      // The back-pressure: a sender is polled only while its end is not yet read and its link
      // holds less than window_, so past the window its socket fills up.
      if (!way.read_end && way.held < window_)
        fds->push_back(pollfd{way.from, POLLIN, 0});
      // Only a blocked receiver is polled for POLLOUT; a writable socket is nearly always ready
      // and would make poll return at once.
      if (way.blocked)
        fds->push_back(pollfd{way.to, POLLOUT, 0});
    }
  }
}

void TcpDelayRelay::OnReady(int fd, short revents) {
  if (fd == listen_fd_) {
    Accept();
    return;
  }
  // Every direction is checked, because each descriptor is the sender of one direction and the
  // receiver of the other.
  for (const auto& pair : pairs_) {
    for (Direction& way : pair->way) {
      // Deliver finds out whether a hung-up receiver takes more.
      if (way.to == fd && (revents & (POLLOUT | POLLHUP | POLLERR)))
        way.blocked = false;
      // POLLHUP and POLLERR also lead to Read, whose recv then returns 0 for the end or an error
      // that marks a reset.
      if (way.from == fd && (revents & (POLLIN | POLLHUP | POLLERR)) && !way.read_end)
        Read(&way);
    }
  }
}

// -1 waits without limit when nothing is queued; blocked directions are skipped because they wait
// on POLLOUT instead. A chunk due in 2.3 ms gives 3 ms; an overdue one gives 0.
int TcpDelayRelay::PollTimeoutMs() {
  const Clock::time_point now = Clock::now();
  int timeout = -1;
  for (const auto& pair : pairs_) {
    for (const Direction& way : pair->way) {
      if (way.link.empty() || way.blocked)
        continue;
      // Rounded up, so that the chunk is due when poll() returns.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(way.link.front().due - now);
      const int ms = std::max<int>(0, static_cast<int>(wait.count()));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
  }
  return timeout;
}

void TcpDelayRelay::AfterPoll() {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    Pair* pair = it->get();
    bool reset = false;
    for (Direction& way : pair->way)
      reset = reset || way.from < 0 || !Deliver(&way);
    if (reset || pair->Finished()) {
      Close(pair, reset);
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpDelayRelay::Accept() {
  const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0)
    return;
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = LoopbackSockAddr(target_port_);
  // On loopback a listening server takes the connection at once.
  if (server < 0 ||
      connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0 ||
      !SetNonBlocking(server)) {
    ADD_FAILURE() << "the relay cannot reach port " << target_port_ << ": " << strerror(errno);
    if (server >= 0)
      close(server);
    close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  auto pair = std::make_unique<Pair>();
  // The two directions share the two descriptors the other way round.
  pair->way[0].from = pair->way[1].to = client;
  pair->way[0].to = pair->way[1].from = server;
  pairs_.push_back(std::move(pair));
  std::lock_guard<std::mutex> lock(mutex_);
  ++connections_;
  ++open_connections_;
}

void TcpDelayRelay::Read(Direction* way) {
  char buf[kReadChunk];
  // Room left under the window, capped at one chunk. With window 1 MiB (1048576) and 1040000 held,
  // recv may take at most 8576 bytes.
  const size_t room = std::min(sizeof(buf), window_ - std::min(window_, way->held));
  if (room == 0)
    return;
  const ssize_t n = recv(way->from, buf, room, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return;
    // A reset: AfterPoll ends the pair.
    way->from = -1;
    return;
  }
  // A read of 0 bytes queues an empty chunk, so the end of the stream arrives delay_ later and
  // behind the data before it.
  way->link.push_back(Chunk{Clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
  way->held += static_cast<size_t>(n);
  way->read_end = n == 0;
}

bool TcpDelayRelay::Deliver(Direction* way) {
  const Clock::time_point now = Clock::now();
  // Sends due chunks in order. A partial send trims the front chunk and keeps it first. EAGAIN
  // sets blocked until POLLOUT. Any other error, such as EPIPE (MSG_NOSIGNAL avoids SIGPIPE),
  // returns false.
  while (!way->blocked && !way->link.empty() && way->link.front().due <= now) {
    Chunk& chunk = way->link.front();
    if (chunk.bytes.empty()) {
      // The empty chunk stands for the sender's FIN, passed on as a half-close so the other
      // direction keeps flowing.
      shutdown(way->to, SHUT_WR);
      way->passed_end = true;
      way->link.pop_front();
      continue;
    }
    const ssize_t n = send(way->to, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        way->blocked = true;
        return true;
      }
      return false;
    }
    chunk.bytes.erase(0, static_cast<size_t>(n));
    way->held -= static_cast<size_t>(n);
    if (chunk.bytes.empty())
      way->link.pop_front();
  }
  return true;
}

void TcpDelayRelay::Close(Pair* pair, bool reset) {
  // The to fields are used because Read may already have set a from field to -1.
  const int fds[2] = {pair->way[0].to, pair->way[1].to};
  for (int fd : fds) {
    if (reset) {
      // Linger on with a zero timeout makes close send a reset instead of a FIN.
      linger lg = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --open_connections_;
}

}  // namespace zek_test
