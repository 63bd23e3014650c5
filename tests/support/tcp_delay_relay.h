#ifndef TESTS_SUPPORT_TCP_DELAY_RELAY_H_
#define TESTS_SUPPORT_TCP_DELAY_RELAY_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace zek_test {

// A TCP relay on 127.0.0.1 (a free port) in front of a server on 127.0.0.1 at
// `target_port`, as a link with a one-way delay: each connection it accepts is joined to
// a new connection to the server, and what either side sends reaches the other `delay_ms`
// later, in order, the end of a stream (FIN) too. A connection's set-up is not delayed.
// A reset, or a side that takes no more, ends both connections with a reset at once.
// At most `window` bytes wait on the link in each direction; past that the relay reads
// no more from the sender, whose socket backs up as behind a link of finite capacity.
// Plain TCP, so a TLS session passes through it untouched.
class TcpDelayRelay : public PeerLoop {
 public:
  TcpDelayRelay(uint16_t target_port, int delay_ms, size_t window = 1 << 20);
  ~TcpDelayRelay() override;

  uint16_t port() const { return port_; }
  // Connections accepted, and those still joined.
  size_t connections() const;
  size_t open_connections() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes on the link; empty for the end of the stream.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One direction of a joined pair.
  struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> link;
    size_t held = 0;          // bytes on the link
    bool read_end = false;    // the sender's end is on the link: nothing more is read
    bool passed_end = false;  // the end went on to the receiver
    bool blocked = false;     // the receiver's socket took no more: wait for POLLOUT
  };
  struct Pair {
    Direction way[2];  // 0: client to server, 1: server to client
    bool Finished() const { return way[0].passed_end && way[1].passed_end; }
  };

  void AddPollFds(std::vector<struct pollfd>* fds) override;
  void OnReady(int fd, short revents) override;
  int PollTimeoutMs() override;
  void AfterPoll() override;
  void Accept();
  void Read(Direction* way);
  // Passes on what is due; false when the receiver is gone.
  bool Deliver(Direction* way);
  // Closes both connections of `pair`, with a reset when `reset`.
  void Close(Pair* pair, bool reset);

  const uint16_t target_port_;
  const std::chrono::milliseconds delay_;
  const size_t window_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // The peer thread's own.
  std::vector<std::unique_ptr<Pair>> pairs_;
  // Guarded by mutex_.
  size_t connections_ = 0;
  size_t open_connections_ = 0;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_TCP_DELAY_RELAY_H_
