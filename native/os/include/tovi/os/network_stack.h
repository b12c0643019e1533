// The machine's IP stack as the network manager needs it: route rows, interface entries, IP
// interface settings, unicast addresses, identifier conversions and per-interface name servers.
// Rows carry the members the logic reads or sets; each implementation keeps the rest of the
// system's own row at its initialised value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovi/os/win_error.h"

namespace tovi::os {

// Address families by their Windows numbers (they appear in texts as such).
using AddressFamily = std::uint16_t;
inline constexpr AddressFamily kFamilyUnspecified = 0;
inline constexpr AddressFamily kFamilyIpv4 = 2;
inline constexpr AddressFamily kFamilyIpv6 = 23;

// Interface operational status "up" and the software loopback interface type.
inline constexpr std::uint32_t kOperStatusUp = 1;
inline constexpr std::uint32_t kInterfaceTypeSoftwareLoopback = 24;
// Route protocol "network management" (routes made by an administrator or program).
inline constexpr std::uint32_t kRouteProtocolNetMgmt = 3;

// An IPv4 address in bytes[0..3] or an IPv6 address in bytes[0..15], in network order.
struct IpAddress {
  AddressFamily family = kFamilyUnspecified;
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// Parses a numeric address of the given family; false for anything else (host names included).
bool ParseIpAddress(AddressFamily family, std::string_view text, IpAddress& out);

struct RouteRow {
  std::uint64_t interfaceLuid = 0;
  std::uint32_t interfaceIndex = 0;
  IpAddress destination;
  std::uint8_t prefixLength = 0;
  IpAddress nextHop;
  std::uint8_t sitePrefixLength = 0;
  std::uint32_t validLifetime = 0;
  std::uint32_t preferredLifetime = 0;
  std::uint32_t metric = 0;
  std::uint32_t protocol = 0;
  bool loopback = false;
  bool autoconfigureAddress = false;
  bool publish = false;
  bool immortal = false;
  std::uint32_t age = 0;
  std::uint32_t origin = 0;

  bool operator==(const RouteRow&) const = default;
};

struct InterfaceEntry {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  std::uint32_t operStatus = 0;
  std::uint64_t inOctets = 0;
  std::uint64_t outOctets = 0;
};

struct IpInterfaceEntry {
  AddressFamily family = kFamilyUnspecified;
  std::uint64_t luid = 0;
  std::uint32_t sitePrefixLength = 0;
  bool useAutomaticMetric = true;
  std::uint32_t metric = 0;
  std::uint32_t mtu = 0;
  std::uint32_t dadTransmits = 0;
};

// Duplicate-address-detection state "preferred" and the prefix/suffix origin "manual".
inline constexpr std::uint32_t kDadStatePreferred = 4;
inline constexpr std::uint32_t kPrefixOriginManual = 1;
inline constexpr std::uint32_t kSuffixOriginManual = 1;

struct UnicastAddressRow {
  std::uint64_t interfaceLuid = 0;
  IpAddress address;
  std::uint8_t onLinkPrefixLength = 0;
  std::uint32_t dadState = 0;
  std::uint32_t prefixOrigin = 0;
  std::uint32_t suffixOrigin = 0;
};

using InterfaceGuid = std::array<std::uint8_t, 16>;

class NetworkStack {
 public:
  virtual ~NetworkStack() = default;

  // The system's initialised rows, for the logic to fill in.
  virtual RouteRow NewRouteRow() = 0;
  virtual UnicastAddressRow NewUnicastAddressRow() = 0;

  // kFamilyUnspecified reads both families.
  virtual WinError ReadRouteTable(AddressFamily family, std::vector<RouteRow>& out) = 0;
  // kErrorObjectAlreadyExists when an equal route is there already.
  virtual WinError CreateRoute(const RouteRow& row) = 0;
  // kErrorNotFound when the route is not there.
  virtual WinError DeleteRoute(const RouteRow& row) = 0;

  virtual WinError ReadInterfaceEntry(std::uint64_t luid, InterfaceEntry& out) = 0;
  // kErrorNotFound (or kErrorFileNotFound) when the interface has no stack of that family.
  virtual WinError ReadIpInterfaceEntry(AddressFamily family, std::uint64_t luid,
                                        IpInterfaceEntry& out) = 0;
  virtual WinError WriteIpInterfaceEntry(const IpInterfaceEntry& entry) = 0;
  // kErrorObjectAlreadyExists when the address is there already.
  virtual WinError CreateUnicastAddress(const UnicastAddressRow& row) = 0;

  virtual WinError LuidToIndex(std::uint64_t luid, std::uint32_t& out) = 0;
  virtual WinError LuidToGuid(std::uint64_t luid, InterfaceGuid& out) = 0;
  // At most 256 characters.
  virtual WinError LuidToAlias(std::uint64_t luid, std::u16string& out) = 0;

  // Whether the system offers per-interface name-server settings; decided once per process.
  virtual bool InterfaceDnsAvailable() = 0;
  // Sets the interface's IPv4 name servers to a comma-separated list; empty clears them.
  virtual WinError SetInterfaceDnsServers(const InterfaceGuid& guid,
                                          std::u16string_view nameServers) = 0;
};

// The machine's IP stack (process-wide).
NetworkStack& SystemNetworkStack();

}  // namespace tovi::os
