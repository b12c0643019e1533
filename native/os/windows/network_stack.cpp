/*
 * Reads and changes the routes, interfaces, unicast addresses and DNS servers of the Windows IP
 * stack through IP Helper. Route and address operations convert between portable rows and native
 * ones around a system call, and its error code goes back to the caller. A LUID names the
 * interface in most calls, and the LuidTo methods lead from it to an index, GUID or alias.
 * Changing IP interface settings starts from the row the system holds now. The DNS setter is found
 * at run time, so InterfaceDnsAvailable tells whether it can be used.
 */
#include "tovi/os/network_stack.h"

// Winsock first: the IP Helper headers build on its types.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <cstring>
#include <mutex>
#include <string>

namespace tovi::os {

namespace {

// Alias buffer: 256 characters and the terminator.
constexpr std::size_t kAliasBufferLength = 257;
constexpr wchar_t kIpHelperLibrary[] = L"iphlpapi.dll";
constexpr char kDnsSettingsFunction[] = "SetInterfaceDnsSettings";

// The per-interface DNS settings record (version 1) of IP Helper, which the cross toolchain's
// headers do not describe yet.
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
// The system function reads this memory directly, so the order and types of the fields are fixed.
// ULONG64 is aligned to 8 bytes, so four bytes of padding follow version and flags starts at
// offset 8; packing the struct would shift the rest.
struct DnsInterfaceSettings {
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR nameServer;
  PWSTR searchList;
  ULONG registrationEnabled;
  ULONG registerAdapterName;
  ULONG enableLlmnr;
  ULONG queryAdapterName;
  PWSTR profileNameServer;
};
using SetInterfaceDnsSettingsFunction = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// Frees a table allocated by IP Helper on whichever path the function is left. Copying is deleted
// because two owners would free the same block twice.
struct MibTable {
  void* table = nullptr;
  MibTable() = default;
  MibTable(const MibTable&) = delete;
  MibTable& operator=(const MibTable&) = delete;
  ~MibTable() {
    if (table) ::FreeMibTable(table);
  }
};

// The whole union is zeroed first, so port, flow information and scope id are 0. Any family but
// IPv6 takes the IPv4 branch with its number kept, so an unspecified address stays unspecified.
SOCKADDR_INET ToSockaddr(const IpAddress& address) {
  SOCKADDR_INET out;
  std::memset(&out, 0, sizeof out);
  if (address.family == kFamilyIpv6) {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, address.bytes.data(), 16);
  } else {
    out.Ipv4.sin_family = static_cast<ADDRESS_FAMILY>(address.family);
    std::memcpy(&out.Ipv4.sin_addr, address.bytes.data(), 4);
  }
  return out;
}

// For a family other than IPv4 and IPv6 only the family number is taken over; the bytes stay as
// IpAddress creates them.
IpAddress FromSockaddr(const SOCKADDR_INET& address) {
  IpAddress out;
  out.family = address.si_family;
  if (address.si_family == AF_INET6) {
    std::memcpy(out.bytes.data(), &address.Ipv6.sin6_addr, 16);
  } else if (address.si_family == AF_INET) {
    std::memcpy(out.bytes.data(), &address.Ipv4.sin_addr, 4);
  }
  return out;
}

RouteRow FromNative(const MIB_IPFORWARD_ROW2& row) {
  RouteRow out;
  out.interfaceLuid = row.InterfaceLuid.Value;
  out.interfaceIndex = row.InterfaceIndex;
  out.destination = FromSockaddr(row.DestinationPrefix.Prefix);
  out.prefixLength = row.DestinationPrefix.PrefixLength;
  out.nextHop = FromSockaddr(row.NextHop);
  out.sitePrefixLength = row.SitePrefixLength;
  out.validLifetime = row.ValidLifetime;
  out.preferredLifetime = row.PreferredLifetime;
  out.metric = row.Metric;
  out.protocol = static_cast<std::uint32_t>(row.Protocol);
  out.loopback = row.Loopback != FALSE;
  out.autoconfigureAddress = row.AutoconfigureAddress != FALSE;
  out.publish = row.Publish != FALSE;
  out.immortal = row.Immortal != FALSE;
  out.age = row.Age;
  out.origin = static_cast<std::uint32_t>(row.Origin);
  return out;
}

// The system's initializer runs before the copying, so native fields that are not assigned here
// hold its defaults and not leftover stack contents. FromNative is the counterpart: a field added
// to one must be added to the other, or it is lost between reading a route and deleting it.
MIB_IPFORWARD_ROW2 ToNative(const RouteRow& row) {
  MIB_IPFORWARD_ROW2 out;
  ::InitializeIpForwardEntry(&out);
  // IP Helper identifies the interface by the LUID if it is set, and by the index only when the
  // LUID is zero.
  out.InterfaceLuid.Value = row.interfaceLuid;
  out.InterfaceIndex = row.interfaceIndex;
  out.DestinationPrefix.Prefix = ToSockaddr(row.destination);
  out.DestinationPrefix.PrefixLength = row.prefixLength;
  out.NextHop = ToSockaddr(row.nextHop);
  out.SitePrefixLength = row.sitePrefixLength;
  out.ValidLifetime = row.validLifetime;
  out.PreferredLifetime = row.preferredLifetime;
  out.Metric = row.metric;
  out.Protocol = static_cast<NL_ROUTE_PROTOCOL>(row.protocol);
  out.Loopback = row.loopback;
  out.AutoconfigureAddress = row.autoconfigureAddress;
  out.Publish = row.publish;
  out.Immortal = row.immortal;
  out.Age = row.age;
  out.Origin = static_cast<NL_ROUTE_ORIGIN>(row.origin);
  return out;
}

// This is a plain byte copy, so InterfaceGuid must hold the GUID as it lies in memory, with the
// first three parts little-endian, and not in the order of its printed text. LuidToGuid fills it
// in the same form.
GUID ToNativeGuid(const InterfaceGuid& guid) {
  GUID out;
  static_assert(sizeof out == sizeof guid);
  std::memcpy(&out, guid.data(), sizeof out);
  return out;
}

// Looked up once per process: the loaded IP Helper if there is one, else from the system folder.
SetInterfaceDnsSettingsFunction DnsSettingsFunction() {
  // A function-local static is initialized once even when threads race here. A null result is kept
  // as well, so a failed lookup is not repeated. A library loaded here is never freed, because the
  // returned pointer must stay valid.
  static const SetInterfaceDnsSettingsFunction function = [] {
    HMODULE module = ::GetModuleHandleW(kIpHelperLibrary);
    if (!module) module = ::LoadLibraryExW(kIpHelperLibrary, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return SetInterfaceDnsSettingsFunction{};
    return reinterpret_cast<SetInterfaceDnsSettingsFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, kDnsSettingsFunction)));
  }();
  return function;
}

class WindowsNetworkStack final : public NetworkStack {
 public:
  // Hands out the system's defaults as a RouteRow, so a caller can change the fields it cares
  // about and pass the rest to CreateRoute as they came.
  RouteRow NewRouteRow() override {
    MIB_IPFORWARD_ROW2 row;
    ::InitializeIpForwardEntry(&row);
    return FromNative(row);
  }

  UnicastAddressRow NewUnicastAddressRow() override {
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
    UnicastAddressRow out;
    out.onLinkPrefixLength = row.OnLinkPrefixLength;
    out.dadState = static_cast<std::uint32_t>(row.DadState);
    out.prefixOrigin = static_cast<std::uint32_t>(row.PrefixOrigin);
    out.suffixOrigin = static_cast<std::uint32_t>(row.SuffixOrigin);
    return out;
  }

  WinError ReadRouteTable(AddressFamily family, std::vector<RouteRow>& out) override {
    MibTable owner;
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD error = ::GetIpForwardTable2(family, &table);
    // The owner takes the table before anything can return or throw, so it is freed even if
    // growing the vector fails. The caller's rows are cleared only after a successful read.
    owner.table = table;
    if (error != NO_ERROR) return error;
    out.clear();
    out.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) out.push_back(FromNative(table->Table[i]));
    return kErrorSuccess;
  }

  WinError CreateRoute(const RouteRow& row) override {
    const MIB_IPFORWARD_ROW2 native = ToNative(row);
    return ::CreateIpForwardEntry2(&native);
  }

  WinError DeleteRoute(const RouteRow& row) override {
    const MIB_IPFORWARD_ROW2 native = ToNative(row);
    return ::DeleteIpForwardEntry2(&native);
  }

  WinError ReadInterfaceEntry(std::uint64_t luid, InterfaceEntry& out) override {
    MIB_IF_ROW2 row;
    // GetIfEntry2 searches by LUID, or by index when the LUID is zero. Zeroing the row keeps a
    // stray index out of that search.
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid.Value = luid;
    const DWORD error = ::GetIfEntry2(&row);
    if (error != NO_ERROR) return error;
    out.luid = luid;
    out.index = row.InterfaceIndex;
    out.type = row.Type;
    out.operStatus = static_cast<std::uint32_t>(row.OperStatus);
    out.inOctets = row.InOctets;
    out.outOctets = row.OutOctets;
    return kErrorSuccess;
  }

  WinError ReadIpInterfaceEntry(AddressFamily family, std::uint64_t luid,
                                IpInterfaceEntry& out) override {
    MIB_IPINTERFACE_ROW row;
    const DWORD error = ReadNativeIpInterface(family, luid, row);
    if (error != NO_ERROR) return error;
    out.family = family;
    out.luid = luid;
    out.sitePrefixLength = row.SitePrefixLength;
    out.useAutomaticMetric = row.UseAutomaticMetric != FALSE;
    out.metric = row.Metric;
    out.mtu = row.NlMtu;
    out.dadTransmits = row.DadTransmits;
    return kErrorSuccess;
  }

  WinError WriteIpInterfaceEntry(const IpInterfaceEntry& entry) override {
    // The row carries many more settings than the entry; they are written back as they are.
    MIB_IPINTERFACE_ROW row;
    const DWORD error = ReadNativeIpInterface(entry.family, entry.luid, row);
    if (error != NO_ERROR) return error;
    row.SitePrefixLength = entry.sitePrefixLength;
    row.UseAutomaticMetric = entry.useAutomaticMetric;
    row.Metric = entry.metric;
    row.NlMtu = entry.mtu;
    row.DadTransmits = entry.dadTransmits;
    return ::SetIpInterfaceEntry(&row);
  }

  WinError CreateUnicastAddress(const UnicastAddressRow& row) override {
    MIB_UNICASTIPADDRESS_ROW native;
    ::InitializeUnicastIpAddressEntry(&native);
    // Fields not assigned here, such as the lifetimes, keep the values the initializer gave them.
    native.InterfaceLuid.Value = row.interfaceLuid;
    native.Address = ToSockaddr(row.address);
    native.OnLinkPrefixLength = row.onLinkPrefixLength;
    native.DadState = static_cast<NL_DAD_STATE>(row.dadState);
    native.PrefixOrigin = static_cast<NL_PREFIX_ORIGIN>(row.prefixOrigin);
    native.SuffixOrigin = static_cast<NL_SUFFIX_ORIGIN>(row.suffixOrigin);
    return ::CreateUnicastIpAddressEntry(&native);
  }

  WinError LuidToIndex(std::uint64_t luid, std::uint32_t& out) override {
    NET_LUID native;
    native.Value = luid;
    NET_IFINDEX index = 0;
    const DWORD error = ::ConvertInterfaceLuidToIndex(&native, &index);
    if (error == NO_ERROR) out = index;
    return error;
  }

  WinError LuidToGuid(std::uint64_t luid, InterfaceGuid& out) override {
    NET_LUID native;
    native.Value = luid;
    GUID guid;
    const DWORD error = ::ConvertInterfaceLuidToGuid(&native, &guid);
    if (error == NO_ERROR) std::memcpy(out.data(), &guid, sizeof guid);
    return error;
  }

  WinError LuidToAlias(std::uint64_t luid, std::u16string& out) override {
    NET_LUID native;
    native.Value = luid;
    wchar_t alias[kAliasBufferLength] = {};
    const DWORD error = ::ConvertInterfaceLuidToAlias(&native, alias, kAliasBufferLength);
    if (error != NO_ERROR) return error;
    // wchar_t is 16 bits wide on Windows, so the alias can be taken as char16_t units. wcsnlen
    // stops at the terminator and leaves out the zeroed tail.
    out.assign(reinterpret_cast<const char16_t*>(alias), ::wcsnlen(alias, kAliasBufferLength));
    return kErrorSuccess;
  }

  bool InterfaceDnsAvailable() override { return DnsSettingsFunction() != nullptr; }

  WinError SetInterfaceDnsServers(const InterfaceGuid& guid,
                                  std::u16string_view nameServers) override {
    const SetInterfaceDnsSettingsFunction function = DnsSettingsFunction();
    if (!function) return kErrorNotSupported;
    // The record needs a writable, terminated string, which a view cannot promise. The copy lives
    // until the call has returned.
    std::wstring servers(nameServers.begin(), nameServers.end());
    DnsInterfaceSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.version = kDnsSettingsVersion1;
    // flags tells the function which members count. With only the name server bit set, the zeroed
    // members are ignored and do not clear other DNS settings.
    settings.flags = kDnsSettingNameServer;
    settings.nameServer = servers.data();
    return function(ToNativeGuid(guid), &settings);
  }

 private:
  static DWORD ReadNativeIpInterface(AddressFamily family, std::uint64_t luid,
                                     MIB_IPINTERFACE_ROW& row) {
    ::InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid.Value = luid;
    return ::GetIpInterfaceEntry(&row);
  }
};

}  // namespace

NetworkStack& SystemNetworkStack() {
  static WindowsNetworkStack stack;
  return stack;
}

}  // namespace tovi::os
