#include "test_internet.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace tovi::netns {

namespace {

constexpr char kUplinkPrefix[] = "/24";
constexpr char kRelayPauseSuffix[] = "-relay-paused";
// How long the set-up's connect check to a host may take; TCP's own retries fit in it.
constexpr int kReadyCheckSeconds = 5;
// The kernel's count of packets the reverse-path filter dropped (/proc/net/netstat, TcpExt).
constexpr char kReversePathCounter[] = "IPReversePathFilter";

// Strict reverse-path filtering on every link of the namespace, also those made later.
bool StrictReversePath(const NetworkNamespace& ns) {
  return ShellSucceeds("ip netns exec " + ns.Name() +
                       " sh -c 'echo 1 >/proc/sys/net/ipv4/conf/all/rp_filter &&"
                       " echo 1 >/proc/sys/net/ipv4/conf/default/rp_filter'");
}

// ARP names the address of the link it asks on, never the packet's source. By default Linux
// names the source address, so a packet with a tunnel source would ask for the gateway with that
// address: the internet's reverse-path filter ignores such a request, and the gateway stays
// unresolved for whatever the client sends next over the uplink.
bool OwnAddressInArp(const NetworkNamespace& ns) {
  return ShellSucceeds("ip netns exec " + ns.Name() +
                       " sh -c 'echo 2 >/proc/sys/net/ipv4/conf/all/arp_announce &&"
                       " echo 2 >/proc/sys/net/ipv4/conf/default/arp_announce'");
}

// A TCP connect from the client to the host over the uplink: the links, the route, the
// gateway's neighbour entry and the listener all work.
bool Connects(const NetworkNamespace& client, const std::string& host) {
  return ShellSucceeds("ip netns exec " + client.Name() + " timeout " +
                       std::to_string(kReadyCheckSeconds) + " bash -c 'exec 3<>/dev/tcp/" + host +
                       "/" + std::to_string(kHostPort) + "'");
}

}  // namespace

TestInternet::TestInternet(TestInternetOptions options)
    : client_(std::vector<NamespaceUplink>{}),
      internet_(std::vector<NamespaceUplink>{}),
      uplink_(client_.LinkName('u')),
      relayTun_(internet_.LinkName('r')),
      pauseFile_((std::filesystem::temp_directory_path() / (internet_.Name() + kRelayPauseSuffix))
                     .string()) {
  const std::string client = "ip -n " + client_.Name() + " ";
  const std::string internet = "ip -n " + internet_.Name() + " ";
  const std::string peer = UplinkPeer();
  ok_ = client_.Ok() && internet_.Ok() && StrictReversePath(internet_) &&
        OwnAddressInArp(client_) &&
        ShellSucceeds(client + "link add " + uplink_ + " type veth peer name " + peer + " netns " +
                      internet_.Name()) &&
        ShellSucceeds(internet + "addr add " + kUplinkGateway + kUplinkPrefix + " dev " + peer) &&
        ShellSucceeds(internet + "link set " + peer + " up") &&
        ShellSucceeds(client + "addr add " + kUplinkAddress + kUplinkPrefix + " dev " + uplink_) &&
        ShellSucceeds(client + "link set " + uplink_ + " up") &&
        ShellSucceeds(client + "route add default via " + kUplinkGateway + " dev " + uplink_) &&
        ShellSucceeds(internet + "tuntap add dev " + relayTun_ + " mode tun") &&
        ShellSucceeds(internet + "link set " + relayTun_ + " up");
  for (const std::string& net : options.tunnelNets) {
    ok_ = ok_ && ShellSucceeds(internet + "route add " + net + " dev " + relayTun_);
  }
  std::vector<std::string> addresses = options.hosts;
  addresses.push_back(kServerAddress);
  addresses.insert(addresses.end(), kTunnelDnsServers.begin(), kTunnelDnsServers.end());
  for (const std::string& address : addresses) {
    ok_ = ok_ && ShellSucceeds(internet + "addr add " + address + "/32 dev lo");
  }
  if (!ok_) return;
  // The listeners' sockets belong to the namespace they were made in.
  ok_ = internet_.Within([&] {
    try {
      for (const std::string& host : options.hosts) {
        hosts_.push_back(std::make_unique<tools::FakeBackend>(
            tools::FakeBackend::Certificate::trusted, kHostPort, host));
      }
    } catch (const std::exception&) {
      return;
    }
    server_ = std::make_unique<TcpAcceptor>(kServerAddress, kServerPort);
  });
  ok_ = ok_ && hosts_.size() == options.hosts.size() && server_ && server_->Listening();
  // Ready once each host takes a connection from the client (the server's acceptor counts its
  // connections, so it is left alone).
  for (const std::string& host : options.hosts) ok_ = ok_ && Connects(client_, host);
}

TestInternet::~TestInternet() {
  std::error_code ignored;
  std::filesystem::remove(pauseFile_, ignored);
}

std::string TestInternet::RelayBehaviour() const {
  return "tun=relay:" + internet_.Name() + ":" + relayTun_ + ",relay-pause=" + pauseFile_;
}

void TestInternet::PauseRelay(bool paused) const {
  if (paused) {
    std::ofstream file(pauseFile_);
  } else {
    std::error_code ignored;
    std::filesystem::remove(pauseFile_, ignored);
  }
}

std::uint64_t TestInternet::ReversePathDrops() const {
  // Two TcpExt lines: the counters' names, then their values in the same order.
  std::istringstream lines(
      ShellOutput("ip netns exec " + internet_.Name() + " grep '^TcpExt:' /proc/net/netstat"));
  std::string names;
  std::string values;
  std::getline(lines, names);
  std::getline(lines, values);
  std::istringstream nameWords(names);
  std::istringstream valueWords(values);
  std::string name;
  std::string value;
  while (nameWords >> name && valueWords >> value) {
    if (name == kReversePathCounter) return std::stoull(value);
  }
  return 0;
}

std::string TestInternet::HostUrl(std::size_t index) const {
  return "https://" + hosts_.at(index)->Address();
}

}  // namespace tovi::netns
