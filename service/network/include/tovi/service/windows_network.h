// The service's network manager: the TUN adapter "zuzavuzeroz0" with its tunnel addresses and
// interface settings, the bypass routes to the VPN servers, the split default routes onto the
// tunnel, the tunnel's name servers, and the tunnel's octet counters. One per service process,
// used only by the service's working thread. A false result leaves its reason in LastError().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi/common/native_log.h"
#include "tovi/common/utf8_text.h"
#include "tovi/os/clock.h"
#include "tovi/os/command_runner.h"
#include "tovi/os/file_system.h"
#include "tovi/os/network_stack.h"
#include "tovi/os/tun_adapter.h"
#include "tovi/service/bypass_route_record.h"

namespace tovi::service {

inline constexpr std::u16string_view kAdapterTunnelType = u"Xray";

// Everything of the operating system the manager reaches; each defaults to the machine's own.
struct NetworkSeams {
  os::NetworkStack& stack = os::SystemNetworkStack();
  os::TunDriver& tun = os::SystemTunDriver();
  os::CommandRunner& commands = os::SystemCommandRunner();
  os::Clock& clock = os::SystemClock();
  os::FileSystem& fileSystem = os::SystemFileSystem();
  NativeLog& log = ProcessNativeLog();
};

class WindowsNetwork {
 public:
  explicit WindowsNetwork(NetworkSeams seams = {});
  WindowsNetwork(const WindowsNetwork&) = delete;
  WindowsNetwork& operator=(const WindowsNetwork&) = delete;
  // Cleanup, then the adapter is closed and the library unloaded.
  ~WindowsNetwork();

  // Loads the adapter library, opens or creates the adapter, sets the tunnel addresses and
  // interface settings, removes what an earlier run left (split routes, tunnel DNS and the
  // bypass routes on its record). A second call answers true at once.
  bool PrepareAdapter();
  bool ConfigureTunnelAddress(std::string_view address, std::uint8_t prefixLength);

  bool AdapterPresent();
  bool AdapterUp();
  // (received octets, sent octets) of the tunnel interface since the latest baseline.
  std::pair<std::uint64_t, std::uint64_t> TrafficSinceBaseline();

  std::string LastError() const { return lastError_; }
  std::string PhysicalAlias() const { return physicalAlias_; }
  void SetServerAddresses(std::vector<std::string> addresses);

  // Picks the physical interface with the cheapest IPv4 default route and takes the counter
  // baselines.
  bool SelectPhysicalInterface();
  // Bypass routes, split routes, tunnel DNS on; on failure everything is removed again and the
  // first failure's text stays.
  bool ApplyRoutes();
  // Split routes (found in the table), remembered bypass routes (and their record), tunnel DNS
  // off.
  bool Cleanup();
  bool AddServerBypassRoutes();
  bool AddTunnelRoute(std::string_view prefix, std::uint8_t prefixLength);

  bool SetTunnelDns(bool on);
  // The network shell's exit code, 1460 when it ran over its limit, or the error of starting it.
  os::WinError RunNetsh(std::string_view arguments);
  os::WinError SetStaticDnsWithNetsh(bool on, const std::string& prefix);
  os::WinError AddSecondaryDnsWithNetsh(std::uint32_t index);

  // Observers for the service and its tests.
  std::uint64_t TunnelLuid() const { return tunnelLuid_; }
  std::uint64_t PhysicalLuid() const { return physicalLuid_; }
  bool Ipv6Enabled() const { return ipv6Enabled_; }
  const os::IpAddress& NextHop() const { return nextHop_; }
  const std::vector<os::RouteRow>& TunnelRoutes() const { return tunnelRoutes_; }
  const std::vector<os::RouteRow>& BypassRoutes() const { return bypassRoutes_; }

 private:
  NetworkSeams seams_;
  BypassRouteRecord record_;
  // Declared in this order so that the adapter is closed before the library is unloaded.
  std::unique_ptr<os::TunLibrary> library_;
  std::unique_ptr<os::TunAdapter> adapter_;
  std::uint64_t tunnelLuid_ = 0;
  bool ipv6Enabled_ = false;
  std::vector<os::RouteRow> tunnelRoutes_;
  std::uint64_t physicalLuid_ = 0;
  os::IpAddress nextHop_;
  std::vector<std::string> serverAddresses_;
  std::vector<os::RouteRow> bypassRoutes_;
  std::string physicalAlias_;
  Utf8Text lastError_;
  std::uint64_t receivedBaseline_ = 0;
  std::uint64_t sentBaseline_ = 0;
};

}  // namespace tovi::service
