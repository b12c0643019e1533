/*
 * Models the Windows network tables in memory: interfaces, IP settings per family, routes,
 * addresses and DNS servers. Tests fill the tables with AddInterface and AddDefaultRoute and may
 * script errors for each kind of call. Nearly every operation first passes through Scripted, which
 * counts the call and may fail it, before it reads or changes a table. The codes for missing and
 * duplicate rows let callers exercise their own error handling.
 */
#include "tovi/os/fake/fake_network_stack.h"

#include <algorithm>
#include <cstring>

namespace tovi::os::fake {

namespace {

// The metric is no part of a route's identity, so two routes that differ only in metric count as
// duplicates.
bool SameRoute(const RouteRow& a, const RouteRow& b) {
  return a.interfaceLuid == b.interfaceLuid && a.destination == b.destination &&
         a.prefixLength == b.prefixLength && a.nextHop == b.nextHop;
}

}  // namespace

// Registers the interface as up, with an alias and one IP entry per family. The index is taken
// from bits 24 to 47 of the LUID: 0x0006000005000000 gives 5.
void FakeNetworkStack::AddInterface(std::uint64_t luid, std::u16string alias,
                                    std::uint32_t ipv4Metric, bool ipv6, std::uint32_t type) {
  InterfaceEntry entry;
  entry.luid = luid;
  // The interface index sits where Windows keeps it in a LUID.
  entry.index = static_cast<std::uint32_t>((luid >> 24) & 0xffffff);
  entry.type = type;
  entry.operStatus = kOperStatusUp;
  interfaces[luid] = entry;
  aliases[luid] = std::move(alias);
  IpInterfaceEntry ip;
  ip.family = kFamilyIpv4;
  ip.luid = luid;
  ip.metric = ipv4Metric;
  ip.mtu = 1500;
  ip.dadTransmits = 1;
  ipInterfaces[{kFamilyIpv4, luid}] = ip;
  if (ipv6) {
    // Reuses the filled entry, so IPv6 gets the same metric and MTU as IPv4.
    ip.family = kFamilyIpv6;
    ipInterfaces[{kFamilyIpv6, luid}] = ip;
  }
}

// Puts the route straight into the table, so it is neither counted as a call nor listed in
// created. Prefix length 0 makes it match every IPv4 address.
void FakeNetworkStack::AddDefaultRoute(std::uint64_t luid, std::string_view gateway,
                                       std::uint32_t metric) {
  RouteRow row = NewRouteRow();
  row.interfaceLuid = luid;
  row.destination.family = kFamilyIpv4;
  row.prefixLength = 0;
  ParseIpAddress(kFamilyIpv4, gateway, row.nextHop);
  row.metric = metric;
  routes.push_back(row);
}

// Adds to the errors already waiting; each later call uses up one. A success code in the list lets
// that call through to the table.
void FakeNetworkStack::FailNext(NetworkCall call, std::vector<WinError> errors) {
  auto& queue = next_[call];
  queue.insert(queue.end(), errors.begin(), errors.end());
}

// Takes effect once the queue from FailNext is empty, and lasts until it is set again.
void FakeNetworkStack::FailAlways(NetworkCall call, WinError error) {
  always_[call] = error;
}

int FakeNetworkStack::Calls(NetworkCall call) const {
  const auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

// Counts the call before deciding, so failed calls are counted too. With one queued error A and a
// lasting error B, the first call gets A and later ones get B.
WinError FakeNetworkStack::Scripted(NetworkCall call) {
  ++calls_[call];
  auto& queue = next_[call];
  if (!queue.empty()) {
    const WinError error = queue.front();
    queue.pop_front();
    return error;
  }
  const auto found = always_.find(call);
  return found == always_.end() ? kErrorSuccess : found->second;
}

// Copies the LUID into the first eight bytes, so different interfaces get different GUIDs and
// SetInterfaceDnsServers can find the interface again.
InterfaceGuid FakeNetworkStack::GuidOf(std::uint64_t luid) {
  InterfaceGuid guid{};
  std::memcpy(guid.data(), &luid, sizeof luid);
  guid[15] = 0x5a;
  return guid;
}

// Supplies the defaults of a fresh row; interface, destination, next hop and metric are left to
// the caller.
RouteRow FakeNetworkStack::NewRouteRow() {
  RouteRow row;
  row.validLifetime = 0xffffffff;
  row.preferredLifetime = 0xffffffff;
  row.protocol = kRouteProtocolNetMgmt;
  row.loopback = true;
  row.autoconfigureAddress = true;
  row.immortal = true;
  return row;
}

UnicastAddressRow FakeNetworkStack::NewUnicastAddressRow() {
  return UnicastAddressRow{};
}

WinError FakeNetworkStack::ReadRouteTable(AddressFamily family, std::vector<RouteRow>& out) {
  // On a scripted error the caller's list keeps its old content, as it is cleared only afterwards.
  if (const WinError error = Scripted(NetworkCall::kReadRouteTable)) return error;
  out.clear();
  for (const RouteRow& row : routes) {
    if (family == kFamilyUnspecified || row.destination.family == family) out.push_back(row);
  }
  return kErrorSuccess;
}

WinError FakeNetworkStack::CreateRoute(const RouteRow& row) {
  if (const WinError error = Scripted(NetworkCall::kCreateRoute)) return error;
  // Recorded before the duplicate check, so the list also shows attempts that were refused as
  // existing, but not those failed by script.
  created.push_back(row);
  if (std::any_of(routes.begin(), routes.end(),
                  [&](const RouteRow& other) { return SameRoute(row, other); })) {
    return kErrorObjectAlreadyExists;
  }
  routes.push_back(row);
  return kErrorSuccess;
}

WinError FakeNetworkStack::DeleteRoute(const RouteRow& row) {
  if (const WinError error = Scripted(NetworkCall::kDeleteRoute)) return error;
  // Like created, this lists attempts, including those that find no such route.
  deleted.push_back(row);
  const auto found = std::find_if(routes.begin(), routes.end(),
                                  [&](const RouteRow& other) { return SameRoute(row, other); });
  if (found == routes.end()) return kErrorNotFound;
  // Removes the first match only; AddDefaultRoute does not check for duplicates, so another equal
  // row may remain.
  routes.erase(found);
  return kErrorSuccess;
}

WinError FakeNetworkStack::ReadInterfaceEntry(std::uint64_t luid, InterfaceEntry& out) {
  if (const WinError error = Scripted(NetworkCall::kReadInterfaceEntry)) return error;
  const auto found = interfaces.find(luid);
  if (found == interfaces.end()) return kErrorFileNotFound;
  out = found->second;
  return kErrorSuccess;
}

WinError FakeNetworkStack::ReadIpInterfaceEntry(AddressFamily family, std::uint64_t luid,
                                                IpInterfaceEntry& out) {
  if (const WinError error = Scripted(NetworkCall::kReadIpInterfaceEntry)) return error;
  // The key holds the family as well, so an interface added without IPv6 is found for IPv4 and
  // missing for IPv6.
  const auto found = ipInterfaces.find({family, luid});
  if (found == ipInterfaces.end()) return kErrorNotFound;
  out = found->second;
  return kErrorSuccess;
}

// Replaces the whole entry and never creates one. A caller that wants to change a single field has
// to read the entry first, or the other fields are overwritten.
WinError FakeNetworkStack::WriteIpInterfaceEntry(const IpInterfaceEntry& entry) {
  if (const WinError error = Scripted(NetworkCall::kWriteIpInterfaceEntry)) return error;
  const auto found = ipInterfaces.find({entry.family, entry.luid});
  if (found == ipInterfaces.end()) return kErrorNotFound;
  found->second = entry;
  return kErrorSuccess;
}

WinError FakeNetworkStack::CreateUnicastAddress(const UnicastAddressRow& row) {
  if (const WinError error = Scripted(NetworkCall::kCreateUnicastAddress)) return error;
  // The same address is accepted on another interface; only the pair of interface and address must
  // be unique.
  if (std::any_of(addresses.begin(), addresses.end(), [&](const UnicastAddressRow& other) {
        return other.interfaceLuid == row.interfaceLuid && other.address == row.address;
      })) {
    return kErrorObjectAlreadyExists;
  }
  addresses.push_back(row);
  return kErrorSuccess;
}

WinError FakeNetworkStack::LuidToIndex(std::uint64_t luid, std::uint32_t& out) {
  if (const WinError error = Scripted(NetworkCall::kLuidToIndex)) return error;
  const auto found = interfaces.find(luid);
  if (found == interfaces.end()) return kErrorFileNotFound;
  out = found->second.index;
  return kErrorSuccess;
}

WinError FakeNetworkStack::LuidToGuid(std::uint64_t luid, InterfaceGuid& out) {
  if (const WinError error = Scripted(NetworkCall::kLuidToGuid)) return error;
  if (interfaces.find(luid) == interfaces.end()) return kErrorFileNotFound;
  out = GuidOf(luid);
  return kErrorSuccess;
}

WinError FakeNetworkStack::LuidToAlias(std::uint64_t luid, std::u16string& out) {
  if (const WinError error = Scripted(NetworkCall::kLuidToAlias)) return error;
  const auto found = aliases.find(luid);
  if (found == aliases.end()) return kErrorFileNotFound;
  out = found->second;
  return kErrorSuccess;
}

// Not scripted and not counted; the flag alone decides.
bool FakeNetworkStack::InterfaceDnsAvailable() {
  return dnsAvailable;
}

WinError FakeNetworkStack::SetInterfaceDnsServers(const InterfaceGuid& guid,
                                                  std::u16string_view nameServers) {
  if (const WinError error = Scripted(NetworkCall::kSetInterfaceDnsServers)) return error;
  // A GUID is not turned back into a LUID; the GUID of each known interface is computed and
  // compared. A match replaces the server list stored before.
  for (const auto& [luid, entry] : interfaces) {
    if (GuidOf(luid) == guid) {
      dnsServers[luid] = std::u16string(nameServers);
      return kErrorSuccess;
    }
  }
  return kErrorNotFound;
}

}  // namespace tovi::os::fake
