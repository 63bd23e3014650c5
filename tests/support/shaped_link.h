#ifndef TESTS_SUPPORT_SHAPED_LINK_H_
#define TESTS_SUPPORT_SHAPED_LINK_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace zek_test {

struct ShapedLinkOptions {
  // The bottleneck's rate each way in kbit/s (1000 bit/s); 0 leaves that way unshaped.
  int uplink_kbit = 0;    // client to server
  int downlink_kbit = 0;  // server to client
  // The MTU of every device on the way. A veth device takes at most 65535, so a larger
  // one (loopback's 65536) is taken as 65535.
  int mtu = 1500;
  // How much a shaped queue holds, in ms of its rate, and never less than two packets of
  // the MTU: 300 ms, the buffer of a modest router or a mobile link's base station, large
  // enough for a TCP sender to fill the link, small enough that a bulk sender overflows
  // it within its first round trips. At 128 kbit/s that is 4800 bytes.
  int queue_ms = 300;
};

// Which of the router's queues.
enum class LinkDirection { kUplink, kDownlink };

// A link with a bottleneck where a real one is, in a router between the hosts, for
// tests and benchmarks that need a TCP sender to meet real loss (and recover with
// retransmissions, SACK and all), not only back-pressure from its own host's queue.
//
// Three network namespaces of this process: the client (kClientIp), a router that
// forwards between its two devices, and the server (kServerIp), joined by two veth
// pairs. The router's device towards the server shapes the uplink with a token bucket
// (tc tbf: the rate, a bucket of one packet of the MTU, and a queue of queue_ms that
// drops what does not fit), its device towards the client the downlink. The kernel
// cuts a sender's large offloaded packets into MTU-sized ones before that queue, so the
// rate and the drops are per packet as on a real link. The hosts' own devices queue
// nothing. IPv6 is off, so nothing but what the sockets send crosses the link.
//
// Needs root. Each link is a world of its own (net_namespace.h): links in one process or
// in several at once share nothing but the addresses, which never meet. Everything it
// made goes with Stop or the destructor; a link left behind by a run that crashed goes
// with the next Start of any link or impaired path. Start takes about 0.2 s (it runs the
// ip and tc tools some twenty times), Stop a few tens of ms.
class ShapedLink {
 public:
  static constexpr char kClientIp[] = "10.78.1.2";
  static constexpr char kServerIp[] = "10.78.2.2";

  ShapedLink();
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // False, with the reason in `error`, when the link cannot be made (not root, no ip or
  // tc tool, no tbf): a test then skips with that reason.
  bool Start(const ShapedLinkOptions& options, std::string* error);
  void Stop();

  // Runs `body` on a new thread inside the client's (or server's) namespace and returns
  // once it has returned; false, without running it, when there is no such namespace.
  // Threads and sockets that `body` creates stay in that namespace.
  bool RunInClient(const std::function<void()>& body);
  bool RunInServer(const std::function<void()>& body);

  // Packets the bottleneck of `direction` has dropped so far; -1 when that way is not
  // shaped or the count cannot be read.
  int64_t QueueDrops(LinkDirection direction) const;

  const ShapedLinkOptions& options() const { return options_; }

 private:
  // The namespaces are the prefix's, with "c", "r" and "s" after it.
  explicit ShapedLink(const std::string& prefix);
  bool Make(std::string* error);

  const std::string client_ns_;
  const std::string router_ns_;
  const std::string server_ns_;
  ShapedLinkOptions options_;
  bool started_ = false;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_SHAPED_LINK_H_
