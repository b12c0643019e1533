// An IP stack for tests: tables the test fills, calls that fail with any Windows error on cue, and
// a record of what was asked.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovi/os/network_stack.h"

namespace tovi::os::fake {

enum class NetworkCall {
  kReadRouteTable,
  kCreateRoute,
  kDeleteRoute,
  kReadInterfaceEntry,
  kReadIpInterfaceEntry,
  kWriteIpInterfaceEntry,
  kCreateUnicastAddress,
  kLuidToIndex,
  kLuidToGuid,
  kLuidToAlias,
  kSetInterfaceDnsServers,
};

class FakeNetworkStack final : public NetworkStack {
 public:
  // The route table in table order.
  std::vector<RouteRow> routes;
  std::map<std::uint64_t, InterfaceEntry> interfaces;
  std::map<std::uint64_t, std::u16string> aliases;
  std::map<std::pair<AddressFamily, std::uint64_t>, IpInterfaceEntry> ipInterfaces;
  std::vector<UnicastAddressRow> addresses;
  bool dnsAvailable = true;
  // Name servers by interface LUID, as last set.
  std::map<std::uint64_t, std::u16string> dnsServers;

  // An up interface with an IPv4 stack of the given metric (and an IPv6 stack when asked).
  void AddInterface(std::uint64_t luid, std::u16string alias, std::uint32_t ipv4Metric,
                    bool ipv6 = false, std::uint32_t type = 6);
  // A default route through an interface.
  void AddDefaultRoute(std::uint64_t luid, std::string_view gateway, std::uint32_t metric);

  // The next calls answer these errors, one each, before the call works again.
  void FailNext(NetworkCall call, std::vector<WinError> errors);
  // Every call answers this error until set back to success.
  void FailAlways(NetworkCall call, WinError error);
  int Calls(NetworkCall call) const;
  // Rows handed to CreateRoute / DeleteRoute, in order.
  std::vector<RouteRow> created;
  std::vector<RouteRow> deleted;

  RouteRow NewRouteRow() override;
  UnicastAddressRow NewUnicastAddressRow() override;
  WinError ReadRouteTable(AddressFamily family, std::vector<RouteRow>& out) override;
  WinError CreateRoute(const RouteRow& row) override;
  WinError DeleteRoute(const RouteRow& row) override;
  WinError ReadInterfaceEntry(std::uint64_t luid, InterfaceEntry& out) override;
  WinError ReadIpInterfaceEntry(AddressFamily family, std::uint64_t luid,
                                IpInterfaceEntry& out) override;
  WinError WriteIpInterfaceEntry(const IpInterfaceEntry& entry) override;
  WinError CreateUnicastAddress(const UnicastAddressRow& row) override;
  WinError LuidToIndex(std::uint64_t luid, std::uint32_t& out) override;
  WinError LuidToGuid(std::uint64_t luid, InterfaceGuid& out) override;
  WinError LuidToAlias(std::uint64_t luid, std::u16string& out) override;
  bool InterfaceDnsAvailable() override;
  WinError SetInterfaceDnsServers(const InterfaceGuid& guid,
                                  std::u16string_view nameServers) override;

  static InterfaceGuid GuidOf(std::uint64_t luid);

 private:
  // kErrorSuccess when the call should go ahead.
  WinError Scripted(NetworkCall call);

  std::map<NetworkCall, std::deque<WinError>> next_;
  std::map<NetworkCall, WinError> always_;
  std::map<NetworkCall, int> calls_;
};

}  // namespace tovi::os::fake
