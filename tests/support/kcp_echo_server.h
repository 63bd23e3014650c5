#ifndef TESTS_SUPPORT_KCP_ECHO_SERVER_H_
#define TESTS_SUPPORT_KCP_ECHO_SERVER_H_

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/kcp/zek_ikcp.h"

namespace zek_test {

// A KCP echo server on 127.0.0.1 for any number of clients at once, on plain POSIX
// sockets with a thread of its own: it accepts every login with a conversation id of
// its own and sends each client's texts back to that client. zekcore_echo_server serves
// KCP with it; KcpTestServer, one session at a time, is the one that tests drive.
//
// A login from an address that has a session ends that session (the client gave it up),
// as does silence of kIdleMs, well past the core's 5 s keep-alives.
class KcpEchoServer {
 public:
  static constexpr uint16_t kTag = 0x0A0B;
  static constexpr int64_t kIdleMs = 60000;

  explicit KcpEchoServer(uint16_t port = 0);  // 0 picks a free one
  ~KcpEchoServer();
  KcpEchoServer(const KcpEchoServer&) = delete;
  KcpEchoServer& operator=(const KcpEchoServer&) = delete;

  // Binds the socket and starts the thread; false (see last_error()) when binding fails.
  bool Start();
  // Joins the thread, ends every session and closes the socket.
  void Stop();

  // Valid from a successful Start() on.
  uint16_t port() const { return port_; }

  // Snapshots, from any thread.
  size_t session_count() const;
  // The conversation id given to each accepted login, in order.
  std::vector<uint32_t> convs() const;
  // Texts echoed so far, over all sessions.
  size_t echoes() const;
  std::string last_error() const;

 private:
  struct Session {
    KcpEchoServer* server = nullptr;
    sockaddr_in client{};
    uint32_t conv = 0;
    IKCPCB* kcp = nullptr;  // owned
    int64_t last_heard_ms = 0;
  };

  static int Output(const char* data, int length, IKCPCB* kcp, void* user);

  void Run();
  // The rest run with mutex_ held: on the server's thread, or in Stop once it has ended.
  void HandleDatagram(const char* data, size_t size, const sockaddr_in& from);
  void HandleLogin(const sockaddr_in& from);
  void Pump(Session* session);
  void EndSession(uint32_t conv);
  void SendTo(const char* data, size_t size, const sockaddr_in& to);

  const uint16_t requested_port_;
  // Written by Start and Stop only while the thread does not run; the thread and port()
  // read them freely.
  uint16_t port_ = 0;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Everything below is guarded by mutex_ (the server's thread and the callers').
  mutable std::mutex mutex_;
  uint32_t next_conv_ = 1;
  std::map<uint32_t, std::unique_ptr<Session>> sessions_;  // by conversation id
  std::vector<uint32_t> convs_;
  size_t echoes_ = 0;
  std::vector<char> buffer_;   // a datagram as received
  std::vector<char> message_;  // a message out of an engine
  std::string last_error_;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_KCP_ECHO_SERVER_H_
