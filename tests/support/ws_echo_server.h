#ifndef TESTS_SUPPORT_WS_ECHO_SERVER_H_
#define TESTS_SUPPORT_WS_ECHO_SERVER_H_

#include <stdint.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/tls_ptr.h"

namespace zek_test {

// A WebSocket echo server on 127.0.0.1 made for measuring a client rather than for
// testing one: each connection has a thread of its own on a blocking socket, so that an
// echo costs the server one read and one write (over TLS, a record each way) and
// nothing else. It answers the upgrade, answers the first text with kWsLoginOk, sends
// every later text or binary message back unmasked (all the echoes of one read in one
// write), answers pings and the close; it keeps and checks nothing else.
// WsTestServer is the one for tests.
class WsEchoServer {
 public:
  // Over TLS when `tls`, with a self-signed certificate for 127.0.0.1.
  explicit WsEchoServer(bool tls);
  ~WsEchoServer();

  WsEchoServer(const WsEchoServer&) = delete;
  WsEchoServer& operator=(const WsEchoServer&) = delete;

  // Listens on a free port; false when it cannot.
  bool Start();
  // Ends every connection and joins every thread.
  void Stop();
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const bool tls_;
  TlsPtr<SSL_CTX> ctx_;  // set by Start, read-only after
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;

  std::mutex mutex_;
  bool stopping_ = false;             // guarded by mutex_
  std::vector<int> fds_;              // guarded by mutex_; closed by Stop
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_WS_ECHO_SERVER_H_
