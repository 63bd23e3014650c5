#include "rtc_base/tcp_progress.h"

namespace rtc {

int64_t TcpDeliveryWatch::Look(int descriptor) {
  TcpDelivery delivery;
  if (descriptor < 0 || !GetTcpDelivery(descriptor, &delivery))
    return -1;
  const bool news = marked_ && delivery.delivered > delivered_;
  marked_ = true;
  delivered_ = delivery.delivered;
  return news ? delivery.last_ack_ns : -1;
}

}  // namespace rtc
