#ifndef RTC_BASE_TCP_PROGRESS_H_
#define RTC_BASE_TCP_PROGRESS_H_

#include <stdint.h>

namespace rtc {

// What the kernel has moved of a TCP socket's send queue: the bytes its peer has
// acknowledged since the connection began. A socket reports room to write only once a
// large share of its buffer is free, so a peer that takes bytes steadily but slowly shows
// no progress to its owner for seconds; this does. False where the platform does not tell
// (tcp_progress_posix.cc): there only the socket's own sends and receives count.
bool TcpBytesAcknowledged(int descriptor, uint64_t* acknowledged);

}  // namespace rtc

#endif  // RTC_BASE_TCP_PROGRESS_H_
