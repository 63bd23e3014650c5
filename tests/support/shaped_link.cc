#include "tests/support/shaped_link.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "tests/support/net_namespace.h"

namespace zek_test {
namespace {

// The router's devices; each host's is "eth0". Names are per namespace.
constexpr char kToClient[] = "to_client";
constexpr char kToServer[] = "to_server";
constexpr char kRouterClientIp[] = "10.78.1.1";
constexpr char kRouterServerIp[] = "10.78.2.1";
constexpr int kMaxVethMtu = 65535;
// What the queue counts of a packet beyond its IP bytes: the Ethernet header.
constexpr int kLinkHeader = 14;
// Slack over one packet in the bucket, since tc rounds the bucket to its clock's ticks.
constexpr int kBucketSlack = 256;

// The tbf arguments for `kbit` with `options`' MTU and queue.
std::string TbfArguments(int kbit, const ShapedLinkOptions& options, int mtu) {
  const int64_t bytes_per_second = int64_t{kbit} * 1000 / 8;
  const int64_t packet = mtu + kLinkHeader;
  // One packet: a bucket larger than that would let a burst through at the device's speed.
  const int64_t burst = packet + kBucketSlack;
  const int64_t queue = std::max(bytes_per_second * options.queue_ms / 1000, 2 * packet);
  return "rate " + std::to_string(kbit) + "kbit burst " + std::to_string(burst) + " limit " +
         std::to_string(queue);
}

}  // namespace

constexpr char ShapedLink::kClientIp[];
constexpr char ShapedLink::kServerIp[];

ShapedLink::ShapedLink() : ShapedLink(NewNetNamespacePrefix()) {}

ShapedLink::ShapedLink(const std::string& prefix)
    : client_ns_(prefix + "c"), router_ns_(prefix + "r"), server_ns_(prefix + "s") {}

ShapedLink::~ShapedLink() {
  Stop();
}

bool ShapedLink::Start(const ShapedLinkOptions& options, std::string* error) {
  Stop();
  options_ = options;
  started_ = true;
  if (!Make(error)) {
    Stop();
    return false;
  }
  return true;
}

bool ShapedLink::Make(std::string* error) {
  RemoveStaleNetNamespaces();
  for (const std::string& ns : {client_ns_, router_ns_, server_ns_}) {
    if (!AddNetNamespace(ns, error))
      return false;
    // Devices made from now on in the namespace have no IPv6, so they send nothing of
    // their own (solicitations, reports) through the bottleneck.
    if (!SetNetSetting(ns, "ipv6/conf/default/disable_ipv6", "1")) {
      *error = "cannot turn IPv6 off in " + ns;
      return false;
    }
  }
  if (!SetNetSetting(router_ns_, "ipv4/ip_forward", "1")) {
    *error = "cannot turn forwarding on in " + router_ns_;
    return false;
  }

  const int mtu = std::min(options_.mtu, kMaxVethMtu);
  const std::string m = " mtu " + std::to_string(mtu);
  const std::string c = "ip -n " + client_ns_ + " ";
  const std::string r = "ip -n " + router_ns_ + " ";
  const std::string s = "ip -n " + server_ns_ + " ";
  // Each pair is made with its ends in their namespaces at once, so that its names
  // never appear where another process's could.
  std::vector<std::string> commands = {
      c + "link add eth0" + m + " type veth peer name " + kToClient + m + " netns " + router_ns_,
      s + "link add eth0" + m + " type veth peer name " + kToServer + m + " netns " + router_ns_,
      c + "addr add " + kClientIp + "/24 dev eth0",
      r + "addr add " + kRouterClientIp + "/24 dev " + kToClient,
      r + "addr add " + kRouterServerIp + "/24 dev " + kToServer,
      s + "addr add " + kServerIp + "/24 dev eth0",
      c + "link set eth0 up",
      r + "link set " + kToClient + " up",
      r + "link set " + kToServer + " up",
      s + "link set eth0 up",
      c + "route add default via " + kRouterClientIp,
      s + "route add default via " + kRouterServerIp,
  };
  const std::string tc = "tc -n " + router_ns_ + " qdisc add dev ";
  if (options_.uplink_kbit > 0)
    commands.push_back(tc + kToServer + " root tbf " +
                       TbfArguments(options_.uplink_kbit, options_, mtu));
  if (options_.downlink_kbit > 0)
    commands.push_back(tc + kToClient + " root tbf " +
                       TbfArguments(options_.downlink_kbit, options_, mtu));
  for (const std::string& command : commands) {
    std::string output;
    if (!RunCommand(command, &output)) {
      *error = "\"" + command + "\" failed: " + output;
      return false;
    }
  }
  return true;
}

void ShapedLink::Stop() {
  if (!started_)
    return;
  started_ = false;
  // The veth pairs go with their namespaces.
  for (const std::string& ns : {client_ns_, router_ns_, server_ns_})
    DeleteNetNamespace(ns);
}

bool ShapedLink::RunInClient(const std::function<void()>& body) {
  return RunInNetNamespace(client_ns_, body);
}

bool ShapedLink::RunInServer(const std::function<void()>& body) {
  return RunInNetNamespace(server_ns_, body);
}

int64_t ShapedLink::QueueDrops(LinkDirection direction) const {
  const bool up = direction == LinkDirection::kUplink;
  if (!started_ || (up ? options_.uplink_kbit : options_.downlink_kbit) <= 0)
    return -1;
  std::string output;
  if (!RunCommand("tc -n " + router_ns_ + " -s qdisc show dev " + (up ? kToServer : kToClient),
                  &output))
    return -1;
  // "Sent 69316 bytes 56 pkt (dropped 35, overlimits 159 requeues 0)"
  const std::string key = "(dropped ";
  const size_t at = output.find(key);
  if (at == std::string::npos)
    return -1;
  return strtoll(output.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace zek_test
