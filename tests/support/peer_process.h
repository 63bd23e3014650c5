#ifndef TESTS_SUPPORT_PEER_PROCESS_H_
#define TESTS_SUPPORT_PEER_PROCESS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zek_test {

// What the peer's servers have seen so far.
struct PeerStats {
  // The WebSocket server's.
  size_t ws_connections = 0;   // accepted
  size_t ws_open = 0;          // still held by the server
  size_t ws_logins = 0;        // login texts, one per connection at most
  size_t ws_texts = 0;         // text frames after the logins
  size_t ws_close_frames = 0;  // close frames from the clients
  size_t ws_peer_closes = 0;   // connections the clients ended (FIN or RST)
  // The KCP server's.
  size_t kcp_logins = 0;  // login datagrams, each one a fresh session when well formed
  size_t kcp_texts = 0;   // text messages through the sessions
  // Failures the servers reported (the test framework's, outside any test): 0 unless a
  // server broke.
  size_t failures = 0;
};

// The loopback test servers in a process of their own (tests/peer/zek_test_peer.cc),
// for a test that lowers its own limit on descriptors: its servers keep theirs. The
// peer takes the highest limit it may, also when started after the test lowered its own.
//
// The process is started with posix_spawn and holds one socket of the caller's, its
// standard input and output, and nothing else of it: descriptors the caller has open are
// closed in the child, so a socket the test closes closes for the servers too. It runs until the
// caller closes its input (Stop, the destructor) or the caller dies. The methods are for one thread
// at a time.
class PeerProcess {
 public:
  PeerProcess();
  // Stop().
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the peer with `args` (e.g. {"--wss", "--silent-close"}, see
  // zek_test_peer.cc) and reads the ports of its servers. False, with the reason in
  // `error`, when it cannot start or its servers did not.
  bool Start(const std::vector<std::string>& args, std::string* error);
  // Ends the peer's input, waits for it to stop its servers and exit (a few seconds at
  // most, then it is killed) and returns its exit status: 0 when all went well, -1 when
  // it had to be killed or was not running. Safe to call twice.
  int Stop();

  // The port of its WebSocket server (ws or wss) when it runs one, else its KCP
  // server's; 0 before Start.
  uint16_t port() const { return ws_port_ ? ws_port_ : kcp_port_; }
  uint16_t ws_port() const { return ws_port_; }
  uint16_t kcp_port() const { return kcp_port_; }
  pid_t pid() const { return pid_; }

  // Asks the peer; false when it does not answer within `limit`.
  bool Stats(PeerStats* stats, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The texts each server got after the logins, in order.
  bool WsTexts(std::vector<std::string>* texts,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool KcpTexts(std::vector<std::string>* texts,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // Sends one command line and reads the one-line answer.
  bool Ask(const std::string& command, std::string* answer, std::chrono::milliseconds limit);
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  bool Texts(const char* command, std::vector<std::string>* texts, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int to_peer_ = -1;     // the socket that is the peer's standard input and output
  std::string pending_;  // read from the peer beyond the last line taken
  uint16_t ws_port_ = 0;
  uint16_t kcp_port_ = 0;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_PEER_PROCESS_H_
