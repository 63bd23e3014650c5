/*
 * Builds KCP segments byte by byte and reads big-endian fields, so tests can forge or parse raw
 * datagrams without an engine. The helpers are stateless and share nothing.
 */
#include "tests/support/kcp_wire.h"

#include "rtc_base/timeutils.h"

namespace zek_test {

std::string KcpSegment(uint16_t tag,
                       uint32_t conv,
                       uint8_t cmd,
                       uint32_t sn,
                       uint32_t len,
                       const std::string& payload) {
  std::string out;
  // Appends the low `bytes` bytes of v, most significant first; put(0x0A0B, 2) appends 0x0A, then
  // 0x0B.
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
      out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(tag, 2);
  put(conv, 4);
  out.push_back(static_cast<char>(cmd));
  out.push_back(0);  // frag
  put(128, 2);       // window
  put(0, 4);         // ts
  put(sn, 4);
  put(0, 4);  // una
  put(len, 4);
  // The header is 26 bytes (2+4+1+1+2+4+4+4+4). The payload follows as given, whatever `len` says.
  return out + payload;
}

uint32_t ServerNow32() {
  // Keeps only the low 32 bits of the millisecond count, so the value wraps around.
  return static_cast<uint32_t>(rtc::SystemTimeMillis());
}

uint32_t ReadBe32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

uint16_t ReadBe16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // The address family is not compared. Both fields stay in network order, as sockaddr_in stores
  // them.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace zek_test
