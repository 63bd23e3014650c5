#ifndef RTC_BASE_ENDED_CONNECTIONS_H_
#define RTC_BASE_ENDED_CONNECTIONS_H_

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace rtc {

// The most read from an ended stream in one pass, and before its close: no more of the
// thread than a socket's read event takes.
constexpr size_t kLingerReadBytes = 64 * 1024;

// Reads and drops up to `limit` bytes that wait on the stream `descriptor`, without
// blocking, and counts them into `*dropped` when given. False once nothing more will
// come: the peer has ended its side, or the connection failed.
bool DropStreamInput(int descriptor, size_t limit, size_t* dropped = nullptr);
// Closes a stream after reading what waits, so that the close does not reset it.
void CloseLingeringDescriptor(int descriptor);
// Ends a stream that its owner stops short: the kernel throws away what it still holds
// for the peer, and the peer is told at once by a reset. A close would leave those bytes
// to the kernel, which goes on sending them long after the stop.
void ResetDescriptor(int descriptor);
// Ends a stream whose owner stops at a bound: a reset where the platform tells that the
// kernel still holds bytes the peer has not acknowledged, or where `cut_short` (the
// owner had bytes the socket never took); else, the peer having everything, `last` goes
// (a TLS close_notify) and a close follows.
void EndDescriptorAtBound(int descriptor, bool cut_short, const std::string& last);

// One connection that outlives its owner's end: an ended session that still delivers
// what was accepted before the end (the core's, src/lingering_ends.h), or a stream
// socket waiting for its peer's end of stream (PhysicalSocketServer::Linger). Held by
// EndedConnections, on its socket server's thread.
class EndedConnection {
 public:
  // `limit_ns` (SystemTimeNanos): when it stops whatever the peer does, counted from the
  // owner's end; a hand-over from one kind to another keeps it.
  explicit EndedConnection(int64_t limit_ns);
  virtual ~EndedConnection();
  EndedConnection(const EndedConnection&) = delete;
  EndedConnection& operator=(const EndedConnection&) = delete;

  // The descriptor the set polls for it, with the events wanted in `*events`; -1 for one
  // that its own registered sockets drive.
  virtual int PollDescriptor(short* events) const;
  // What the set's poll found (0 when it polled nothing for it) and whatever is due now.
  virtual void Run(short revents) = 0;
  // Everything has gone, or nothing more can: it may go.
  virtual bool Done() const = 0;
  // When Run is next needed whatever the network does (SystemTimeNanos), -1 for never.
  virtual int64_t NextRunNs() const;
  // How long the peer may make no progress before it stops: kIdleMs, or longer where a
  // round trip of the connection's own may take longer.
  virtual int64_t IdleNs() const;
  virtual size_t HeldBytes() const = 0;
  // The idle bound is about to fire: hand the socket what waits for it now, without
  // waiting for its write event. A socket that takes bytes has made room since it last
  // refused them, which is progress on any platform, told or not.
  virtual void Nudge();
  // The peer's last progress (SystemTimeNanos): bytes it took or sent, dated when it
  // happened. Asked when the idle bound is about to fire, so it may ask the platform
  // what the kernel has moved meanwhile.
  virtual int64_t LastProgressNs() const = 0;
  // A bound ran out: ends at once, and at the peer too (a reset where something was
  // left, in the core or in the kernel), and hands nothing on to linger elsewhere.
  virtual void Stop() = 0;

  int64_t limit_ns() const { return limit_ns_; }

 private:
  friend class EndedConnections;

  const int64_t limit_ns_;
  // The peer's progress as last asked; the idle bound counts from it.
  int64_t progress_ns_ = -1;
  bool stopped_ = false;
  // Its place in the set's last poll, -1 for none.
  int poll_index_ = -1;
};

// Where every ended connection of a socket server's thread lives, and every bound on it:
//  - an ended session goes on while the server makes progress (acknowledgements that
//    free the KCP window; a socket that takes bytes, which the kernel tells where it can,
//    or brings the server's): it stops after kIdleMs without any (longer where the
//    connection's own retransmission time says a round trip takes longer: IdleNs);
//  - it stops after kLimitMs counted from the owner's end in any case, whatever stage it
//    has reached: sending, waiting for the close answer, or waiting for the peer's end
//    of stream; the hand-over from one stage to the next keeps the limit (a socket closed
//    lingering by an owner that set none counts it from its close);
//  - at most kMaxEnded at once, holding at most kMaxBytes between them; past either the
//    oldest stops at once (cut short without a session's end where bytes were left
//    unsent), the newest stays whatever it holds;
//  - a stop ends the connection at the peer too: a stream that still had bytes to go,
//    in the core or in the kernel, is reset, so that nothing goes on after the stop;
//  - a new socket that finds no descriptor free stops the oldest (StopOldest), so that a
//    new session never waits for ended ones;
//  - a shut-down gives them kFinalMs together (PhysicalSocketServer::FinishLingering).
// What stops is never handed on to linger elsewhere. Everything runs on the server's
// thread: the outermost Wait polls the descriptors and serves the set after each pass.
class EndedConnections {
 public:
  static constexpr int kIdleMs = 2000;
  static constexpr int kLimitMs = 30000;
  static constexpr int kFinalMs = 300;
  static constexpr size_t kMaxEnded = 64;
  // Two WebSocket ends with their send queues full.
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;

  EndedConnections();
  // Stops whatever is left.
  ~EndedConnections();
  EndedConnections(const EndedConnections&) = delete;
  EndedConnections& operator=(const EndedConnections&) = delete;

  // Takes `ended` over; past a bound the oldest stops at once (and goes at the next
  // Serve). Safe from inside an ended connection's own callbacks: what comes in while the
  // set is served joins after it, and nothing is deleted but by Serve and StopAll.
  void Adopt(std::unique_ptr<EndedConnection> ended);
  // Takes over `descriptor`, a connected non-blocking stream socket whose owner has
  // written its last bytes: `unsent` goes out first as the peer takes it, `last` (a TLS
  // close_notify) only once nothing of `unsent` is left, just before the close, which
  // sends the end of stream after every byte the socket holds. What the peer sends is
  // read and dropped until it ends its side. `progress_ns` is the peer's last progress
  // (-1: now), `limit_ns` the owner's limit (-1: kLimitMs from now). A close with unread
  // bytes would reset the connection and throw away what had not gone out yet.
  void AdoptDescriptor(int descriptor,
                       std::string unsent,
                       std::string last,
                       int64_t progress_ns,
                       int64_t limit_ns);

  // Those that have not been stopped.
  size_t size() const;
  size_t held_bytes() const;

  // Appends the descriptors to poll; returns when the set is next due (SystemTimeNanos),
  // -1 for not before an event.
  int64_t AddPoll(std::vector<pollfd>* fds);
  // After a poll of `fds`, to which AddPoll added (none: null): runs what is due, and
  // lets go of those that are done or past a bound.
  void Serve(const std::vector<pollfd>* fds);
  // Stops every one now.
  void StopAll();
  // Stops the oldest now; false when none is left to stop.
  bool StopOldest();

 private:
  // When `ended` stops whatever the peer does, by the progress last asked.
  static int64_t DueNs(const EndedConnection& ended);
  static void StopOne(EndedConnection* ended);
  // The oldest not yet stopped nor done, by its limit (a hand-over keeps the limit of the
  // end it came from); null for none.
  EndedConnection* Oldest() const;
  void MergeAdopted();
  void EnforceCaps();

  // Oldest first.
  std::vector<std::unique_ptr<EndedConnection>> ended_;
  // Adopted while the set was being served; joins at its end.
  std::vector<std::unique_ptr<EndedConnection>> adopted_;
  bool serving_ = false;
};

}  // namespace rtc

#endif  // RTC_BASE_ENDED_CONNECTIONS_H_
