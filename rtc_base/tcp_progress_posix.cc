#include "rtc_base/tcp_progress.h"

namespace rtc {

// No portable call tells what the peer has acknowledged; Apple's platforms would ask
// TCP_CONNECTION_INFO here (and SO_NWRITE for what the kernel still holds).
bool GetTcpDelivery(int /*descriptor*/, TcpDelivery* /*delivery*/) {
  return false;
}

bool TcpHoldsUnacknowledged(int /*descriptor*/) {
  return false;
}

void SetTcpInfoHiddenForTesting(bool /*hidden*/) {}

}  // namespace rtc
