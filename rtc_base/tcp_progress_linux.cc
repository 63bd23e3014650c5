#include "rtc_base/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

namespace rtc {

bool TcpBytesAcknowledged(int descriptor, uint64_t* acknowledged) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return false;
  // A kernel older than the field fills less of the structure.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
    return false;
  *acknowledged = info.tcpi_bytes_acked;
  return true;
}

}  // namespace rtc
