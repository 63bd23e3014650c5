#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>

#include "rtc_base/tcp_progress.h"
#include "rtc_base/timeutils.h"

namespace rtc {
namespace {

std::atomic<bool> g_hidden{false};

// A kernel older than a field fills less of the structure.
constexpr size_t kBytesAckedEnd =
    offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked);
constexpr size_t kDeliveredEnd =
    offsetof(tcp_info, tcpi_delivered) + sizeof(tcp_info::tcpi_delivered);

}  // namespace

bool GetTcpDelivery(int descriptor, TcpDelivery* delivery) {
  if (g_hidden.load(std::memory_order_relaxed))
    return false;
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < kBytesAckedEnd) {
    return false;
  }
  // Both only grow: their sum grows with either, so a selective acknowledgement during
  // loss recovery counts although the cumulative one stands still.
  delivery->delivered = info.tcpi_bytes_acked;
  if (length >= kDeliveredEnd)
    delivery->delivered += info.tcpi_delivered;
  delivery->last_ack_ns =
      SystemTimeNanos() - int64_t{info.tcpi_last_ack_recv} * kNumNanosecsPerMillisec;
  return true;
}

bool TcpHoldsUnacknowledged(int descriptor) {
  if (g_hidden.load(std::memory_order_relaxed))
    return false;
  int queued = 0;
  return ioctl(descriptor, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void SetTcpInfoHiddenForTesting(bool hidden) {
  g_hidden.store(hidden, std::memory_order_relaxed);
}

}  // namespace rtc
