// Two network namespaces made for one test, as root: a client machine and the "internet" it
// reaches, with no link to the machine's own network.
//
//   client:   lo, uplink veth 192.0.2.2/24 with the default route through 192.0.2.1; the service,
//             the core and the probes run here, and the service makes its TUN device here
//   internet: the uplink's peer 192.0.2.1/24; on lo the probe hosts (a fake HTTPS backend on
//             each, port 443), the VPN server's address with a TCP acceptor and the tunnel DNS
//             addresses; the relay's TUN device, which the stand-in core in relay mode attaches
//             to, with the routes that lead replies to the tunnel's source nets back through it.
//
// Reverse-path filtering in the internet is strict: a packet is taken only on the link its
// sender's address is routed to. So traffic from the uplink's address reaches the hosts over the
// uplink (a direct check), but a packet with a tunnel source address arrives only through the
// relay: a probe bound to the tunnel address succeeds only through the tunnel. The client's ARP
// names the uplink's own address, so resolving the gateway never hangs on a packet's source.
//
// Everything goes with the object, also after a failed set-up. The core's descriptors keep the
// devices (and so a namespace) alive: end the core first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "network_namespace.h"
#include "tcp_acceptor.h"

namespace tovi::netns {

inline constexpr char kUplinkAddress[] = "192.0.2.2";
inline constexpr char kUplinkGateway[] = "192.0.2.1";
inline constexpr char kServerAddress[] = "198.51.100.10";
inline constexpr int kServerPort = 443;
// Hosts the fake backend's certificate carries (make_certs.sh): the three probe endpoints, and
// one for a backend in the internet.
inline constexpr std::array<const char*, 3> kProbeHosts = {"203.0.113.10", "203.0.113.11",
                                                           "203.0.113.12"};
inline constexpr char kBackendHost[] = "203.0.113.20";
inline constexpr int kHostPort = 443;
// The tunnel DNS servers the service sets: they exist only in the internet.
inline constexpr std::array<const char*, 2> kTunnelDnsServers = {"1.1.1.1", "8.8.8.8"};
// The service's IPv4 tunnel net.
inline constexpr char kServiceTunnelNet[] = "198.19.0.0/30";

struct TestInternetOptions {
  // A fake backend on each of these addresses (hosts of the certificate), port kHostPort.
  std::vector<std::string> hosts{kProbeHosts.begin(), kProbeHosts.end()};
  // Source nets whose traffic comes through the relay (and whose replies go back through it).
  std::vector<std::string> tunnelNets{kServiceTunnelNet};
};

class TestInternet {
 public:
  explicit TestInternet(TestInternetOptions options = {});
  ~TestInternet();
  TestInternet(const TestInternet&) = delete;
  TestInternet& operator=(const TestInternet&) = delete;

  // False when a step of its set-up failed.
  bool Ok() const { return ok_; }
  const NetworkNamespace& Client() const { return client_; }
  const NetworkNamespace& Internet() const { return internet_; }
  // The client's uplink link; its peer in the internet is "<uplink>p" (down: no uplink).
  const std::string& Uplink() const { return uplink_; }
  std::string UplinkPeer() const { return uplink_ + "p"; }
  // The relay's TUN device in the internet.
  const std::string& RelayTun() const { return relayTun_; }

  // The stand-in core's behaviour items (TOVI_STAND_IN_XRAY) that relay its TUN device to this
  // internet, with the pause switch of PauseRelay.
  std::string RelayBehaviour() const;
  // Paused, the relay drops every packet both ways: a dead tunnel.
  void PauseRelay(bool paused) const;

  // The fake backend on the host at that place of the options' list.
  tools::FakeBackend& Host(std::size_t index) { return *hosts_.at(index); }
  // "https://<host>" (the port is the scheme's own).
  std::string HostUrl(std::size_t index) const;
  // Packets the internet's reverse-path filter dropped so far.
  std::uint64_t ReversePathDrops() const;
  // Connections the VPN server's address took.
  std::size_t ServerConnections() const { return server_ ? server_->Accepted() : 0; }

 private:
  // In the order of their deletion from the bottom: peers first, then the namespaces.
  NetworkNamespace client_;
  NetworkNamespace internet_;
  std::string uplink_;
  std::string relayTun_;
  std::string pauseFile_;
  std::vector<std::unique_ptr<tools::FakeBackend>> hosts_;
  std::unique_ptr<TcpAcceptor> server_;
  bool ok_ = false;
};

}  // namespace tovi::netns
