#include "rtc_base/tcp_progress.h"

namespace rtc {

// No portable call tells what the peer has acknowledged; Apple's platforms would ask
// TCP_CONNECTION_INFO here.
bool TcpBytesAcknowledged(int /*descriptor*/, uint64_t* /*acknowledged*/) {
  return false;
}

}  // namespace rtc
