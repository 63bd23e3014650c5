#include "rtc_base/tcp_progress.h"

#include <algorithm>

#include "rtc_base/timeutils.h"

namespace rtc {

int64_t TcpDeliveryWatch::Look(int descriptor) {
  TcpDelivery delivery;
  if (descriptor < 0 || !GetTcpDelivery(descriptor, &delivery))
    return -1;
  const bool news = marked_ && delivery.delivered > delivered_;
  const int64_t previous_look_ns = looked_ns_;
  marked_ = true;
  delivered_ = delivery.delivered;
  looked_ns_ = SystemTimeNanos();
  // What told of it came after the previous look, which saw less; the kernel dates
  // acknowledgements only to its tick.
  return news ? std::max(delivery.last_ack_ns, previous_look_ns) : -1;
}

}  // namespace rtc
