#ifndef RTC_BASE_TCP_PROGRESS_H_
#define RTC_BASE_TCP_PROGRESS_H_

#include <stdint.h>

namespace rtc {

// What the kernel tells of a TCP connection's delivery to its peer. A socket reports
// room to write only once a share of its buffer is free, and a peer in loss recovery
// acknowledges nothing new cumulatively for seconds while it still receives; this
// shows both. Where the platform tells nothing (tcp_progress_posix.cc) only the
// socket's own sends and receives count.
struct TcpDelivery {
  // Grows with every acknowledgement that tells of new data at the peer, cumulative or
  // selective.
  uint64_t delivered = 0;
  // When the peer's latest acknowledgement came (SystemTimeNanos).
  int64_t last_ack_ns = 0;
};

// False where the platform does not tell.
bool GetTcpDelivery(int descriptor, TcpDelivery* delivery);

// True only where the platform tells that the kernel still holds bytes for the peer,
// sent or not, that it has not acknowledged: a close then would leave them to the kernel,
// which goes on sending them after the owner has stopped.
bool TcpHoldsUnacknowledged(int descriptor);

// For tests: answer as a platform that tells nothing.
void SetTcpInfoHiddenForTesting(bool hidden);

// Follows one connection's delivery for an idle bound, from look to look.
class TcpDeliveryWatch {
 public:
  // When the peer last made progress that the kernel saw since the previous look, dated
  // by the acknowledgement that told of it, not by the look; -1 for none. The first look
  // only takes the mark: what came before it is no news.
  int64_t Look(int descriptor);

 private:
  bool marked_ = false;
  uint64_t delivered_ = 0;
  int64_t looked_ns_ = 0;  // SystemTimeNanos of the previous look
};

}  // namespace rtc

#endif  // RTC_BASE_TCP_PROGRESS_H_
