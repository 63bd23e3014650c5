#ifndef TESTS_SUPPORT_KCP_RAW_CLIENT_H_
#define TESTS_SUPPORT_KCP_RAW_CLIENT_H_

#include <netinet/in.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/kcp/zek_ikcp.h"

namespace zek_test {

// The nonce KcpLoginDatagram carries.
extern const char kKcpTestNonce[];

// A login datagram for account "a", app "b", device type "c", `token`, the nonce above,
// packet size 1200 and device id "e".
std::string KcpLoginDatagram(const std::string& token = "d");

// A text message inside the conversation: [u8 2][string text].
std::string KcpTextMessage(const std::string& text);

// The client side of the KCP protocol, driven on the test's thread: a UDP socket on
// 127.0.0.1 and, once logged in, a KCP engine with the client's settings. It shares
// nothing with the transport under test, so a server can be tried against it alone.
class KcpRawClient {
 public:
  explicit KcpRawClient(uint16_t server_port);
  ~KcpRawClient();
  KcpRawClient(const KcpRawClient&) = delete;
  KcpRawClient& operator=(const KcpRawClient&) = delete;

  uint16_t port() const { return port_; }
  IKCPCB* kcp() const { return kcp_; }
  // Every complete message the engine has handed out, in order.
  const std::vector<std::string>& messages() const { return messages_; }

  // One raw datagram to the server.
  void Send(const std::string& bytes);

  // The next datagram within `wait_ms` (0: only one already there); its sender's port.
  bool Receive(std::string* bytes, uint16_t* from_port = nullptr, int wait_ms = 2000);

  // Starts the engine of the conversation `conv` with `tag`, in place of the one before.
  void StartKcp(uint32_t conv, uint16_t tag);

  // Queues one message and flushes it out at once.
  void SendMessage(const std::string& bytes);

  // Feeds every datagram that arrives to the engine and runs its clock until `done`
  // holds; false when `limit` passes first.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Only what has already arrived, without waiting.
  void PumpOnce();

 private:
  static int Output(const char* data, int length, IKCPCB* kcp, void* user);
  void TakeMessages();

  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  IKCPCB* kcp_ = nullptr;  // owned
  std::vector<std::string> messages_;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_KCP_RAW_CLIENT_H_
