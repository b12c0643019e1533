/*
 * Implements routes, links and addresses with rtnetlink messages, IPv6 settings through /proc/sys,
 * and DNS servers through systemd-resolved or a resolvconf program. Callers name interfaces by
 * LUID, which is turned into a kernel index and, where needed, into a name. Interface metrics live
 * in one process-wide map: WriteIpInterfaceEntry sets them, route changes add them to the
 * priority, and ReadRouteTable subtracts them again. A metric must therefore be set before the
 * routes that depend on it are created, and stay the same until they are deleted.
 */
#include "tovi/os/network_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "errno_map.h"
#include "interface_luid.h"
#include "rtnl_socket.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::IndexFromLuid;
using linux_layer::LuidFromIndex;
using linux_layer::RtnlSocket;
using linux_layer::WinErrorFromErrno;

// Interface types as the logic knows them.
constexpr std::uint32_t kTypeOther = 1;
constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypeTunnel = 53;
constexpr std::uint32_t kOperStatusDown = 2;

constexpr const char* kResolvedService = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kResolvconfPaths[] = {"/usr/sbin/resolvconf", "/sbin/resolvconf"};
// Names another resolvconf program, so that tests leave the machine's resolver alone.
constexpr const char* kResolvconfVariable = "TOVI_RESOLVCONF";
// A resolvconf run that takes longer is killed and reported as kErrorTimeout.
constexpr std::chrono::milliseconds kResolvconfLimit{10000};

// An unknown family becomes AF_UNSPEC, which in a route dump asks for the routes of more than one
// family.
int NativeFamily(AddressFamily family) {
  switch (family) {
    case kFamilyIpv4:
      return AF_INET;
    case kFamilyIpv6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

AddressFamily FamilyFromNative(int family) {
  return family == AF_INET ? kFamilyIpv4 : family == AF_INET6 ? kFamilyIpv6 : kFamilyUnspecified;
}

// Anything other than IPv6 counts as four bytes, so the family has to be checked before this
// length is relied on.
std::size_t AddressLength(AddressFamily family) {
  return family == kFamilyIpv6 ? 16 : 4;
}

// Checks the whole array rather than AddressLength bytes, so an IPv4 address must leave the unused
// bytes at zero to count as unspecified.
bool IsUnspecified(const IpAddress& address) {
  for (const auto byte : address.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::string Ipv6Setting(const std::string& name, const char* setting) {
  return "/proc/sys/net/ipv6/conf/" + name + "/" + setting;
}

// If the file can't be opened, `out` keeps its earlier value. ReadIpInterfaceEntry relies on this
// for its defaults.
bool ReadNumber(const std::string& path, std::uint32_t& out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> out);
}

// The file is opened without O_CREAT, so a setting the kernel doesn't offer fails with the mapped
// ENOENT. The number goes out in one write, because a sysctl file takes each write as a complete
// value.
WinError WriteNumber(const std::string& path, std::uint32_t value) {
  linux_layer::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) return WinErrorFromErrno(errno);
  const std::string text = std::to_string(value) + "\n";
  if (::write(fd.Get(), text.data(), text.size()) < 0) return WinErrorFromErrno(errno);
  return kErrorSuccess;
}

struct LinkInfo {
  std::uint32_t index = 0;
  unsigned type = 0;
  unsigned flags = 0;
  // Starts as unknown, so a link whose answer lacks the attribute is judged by its flags.
  std::uint8_t operState = IF_OPER_UNKNOWN;
  std::uint32_t mtu = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string name;
};

// Fills `out` from the kernel's answer for one link. Index 0 is what IndexFromLuid returns for a
// LUID without the expected tag, so such LUIDs end here as not found. `found` catches an exchange
// that succeeds without delivering a link message.
WinError ReadLink(std::uint32_t index, LinkInfo& out) {
  if (index == 0) return kErrorNotFound;
  RtnlSocket rtnl;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const auto request = linux_layer::PutLinkRequest(buffer, RTM_GETLINK, index);
  bool found = false;
  const WinError error = rtnl.Transact(request.header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    found = true;
    out.index = static_cast<std::uint32_t>(info->ifi_index);
    out.type = info->ifi_type;
    out.flags = info->ifi_flags;
    linux_layer::ForEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case IFLA_OPERSTATE:
          out.operState = mnl_attr_get_u8(attribute);
          break;
        case IFLA_IFNAME:
          out.name = mnl_attr_get_str(attribute);
          break;
        case IFLA_MTU:
          out.mtu = mnl_attr_get_u32(attribute);
          break;
        case IFLA_STATS64:
          // A kernel with a shorter statistics structure leaves the counters at 0. The bytes are
          // copied out because netlink aligns attributes to four bytes, while the structure holds
          // 64-bit fields.
          if (mnl_attr_get_payload_len(attribute) >= sizeof(rtnl_link_stats64)) {
            rtnl_link_stats64 stats;
            std::memcpy(&stats, mnl_attr_get_payload(attribute), sizeof stats);
            out.received = stats.rx_bytes;
            out.sent = stats.tx_bytes;
          }
          break;
        default:
          break;
      }
    });
  });
  if (error != kErrorSuccess) return error;
  return found ? kErrorSuccess : kErrorNotFound;
}

// Asked of the kernel rather than of sysfs, which shows the namespace it was mounted in.
WinError InterfaceName(std::uint32_t index, std::string& out) {
  LinkInfo link;
  const WinError error = ReadLink(index, link);
  if (error != kErrorSuccess) return error == kErrorFileNotFound ? kErrorNotFound : error;
  out = link.name;
  return kErrorSuccess;
}

// RTM_NEWLINK on an existing index changes that link; only the MTU attribute is added here.
WinError SetLinkMtu(std::uint32_t index, std::uint32_t mtu) {
  RtnlSocket rtnl;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const auto request = linux_layer::PutLinkRequest(buffer, RTM_NEWLINK, index);
  mnl_attr_put_u32(request.header, IFLA_MTU, mtu);
  return rtnl.Transact(request.header);
}

// Linux has no interface metric: the interface's share of the route priority is kept here
// (per process, set again by each run) and added to the metric of every route on it.
class InterfaceMetrics {
 public:
  // Gives 0 for an interface without an entry, so its routes keep their own metric as the kernel
  // priority.
  std::uint32_t Get(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    const auto found = metrics_.find(index);
    return found == metrics_.end() ? 0 : found->second;
  }
  // Tells an explicit metric of 0 from an automatic one, which Get can't: after Set(3, 0, false)
  // this is true, after Set(3, 0, true) it is false, and Get(3) is 0 both times.
  bool Has(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    return metrics_.count(index) != 0;
  }
  void Set(std::uint32_t index, std::uint32_t metric, bool automatic) {
    std::lock_guard lock(mutex_);
    // Automatic means having no entry, so the given metric is ignored.
    if (automatic) {
      metrics_.erase(index);
    } else {
      metrics_[index] = metric;
    }
  }

 private:
  // Guards each call on its own; two calls in a row, such as Has and then Get, may see different
  // states.
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> metrics_;
};

InterfaceMetrics& Metrics() {
  static InterfaceMetrics metrics;
  return metrics;
}

// Appends the route header and attributes to a message whose netlink header is already in place.
// The route header has to come first, because attributes are added at the message's current end.
// Only the destination, prefix length, next hop and metric are taken from the row; its lifetimes
// and protocol are not sent.
void PutRoute(nlmsghdr* request, const RouteRow& row, std::uint32_t index, bool creating) {
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  const AddressFamily family = row.destination.family;
  rt->rtm_family = static_cast<unsigned char>(NativeFamily(family));
  rt->rtm_dst_len = row.prefixLength;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_type = RTN_UNICAST;
  // On delete, 0 matches whoever made the route.
  rt->rtm_protocol = creating ? RTPROT_STATIC : 0;
  // An all-zero next hop means that the destination is reached directly on the interface, so no
  // gateway attribute is sent.
  const bool onLink = IsUnspecified(row.nextHop);
  rt->rtm_scope = creating && onLink && family == kFamilyIpv4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  // On delete, this scope matches a route of whatever scope, so the caller need not know how it
  // was made.
  if (!creating) rt->rtm_scope = RT_SCOPE_NOWHERE;
  // A default route is expressed by prefix length 0 alone, without a destination attribute.
  if (row.prefixLength != 0) {
    mnl_attr_put(request, RTA_DST, AddressLength(family), row.destination.bytes.data());
  }
  if (!onLink) {
    mnl_attr_put(request, RTA_GATEWAY, AddressLength(family), row.nextHop.bytes.data());
  }
  mnl_attr_put_u32(request, RTA_OIF, index);
  // A row metric of 5 on an interface with metric 10 gives priority 15. A delete has to arrive at
  // the same sum, because the kernel compares a non-zero priority with the route's own.
  mnl_attr_put_u32(request, RTA_PRIORITY, row.metric + Metrics().Get(index));
}

WinError ChangeRoute(const RouteRow& row, bool creating) {
  std::uint32_t index = row.interfaceIndex;
  // The LUID counts only when the row has no index.
  if (index == 0) index = IndexFromLuid(row.interfaceLuid);
  if (index == 0) return kErrorNotFound;
  if (row.destination.family != kFamilyIpv4 && row.destination.family != kFamilyIpv6) {
    return kErrorInvalidParameter;
  }
  RtnlSocket rtnl;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = creating ? RTM_NEWROUTE : RTM_DELROUTE;
  // With NLM_F_EXCL an existing route is not replaced; the kernel answers EEXIST, which is
  // reported as kErrorObjectAlreadyExists.
  request->nlmsg_flags = creating ? NLM_F_CREATE | NLM_F_EXCL : 0;
  PutRoute(request, row, index, creating);
  const WinError error = rtnl.Transact(request);
  // A route that is not there answers ESRCH (mapped to "not found"); the same for ENOENT here.
  if (!creating && error == kErrorFileNotFound) return kErrorNotFound;
  return error;
}

// systemd-resolved on the system bus, or none.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using UniqueBus = std::unique_ptr<sd_bus, BusCloser>;

// Returns a new connection owned by the caller, or null when there is no system bus or nobody owns
// the service's name. Backend uses it as a probe, SetResolvedServers for the real calls.
UniqueBus OpenResolved() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  // Owned before the next check, so the early return closes the connection too.
  UniqueBus owned(bus);
  if (sd_bus_get_name_creds(bus, kResolvedService, 0, nullptr) < 0) return nullptr;
  return owned;
}

// A non-empty environment variable wins and is not tested for being executable; otherwise the
// first executable candidate is taken. The caller must not free the pointer.
const char* ResolvconfPath() {
  if (const char* chosen = std::getenv(kResolvconfVariable); chosen && *chosen) return chosen;
  for (const char* path : kResolvconfPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

enum class DnsBackend { kNone, kResolved, kResolvconf };

DnsBackend Backend() {
  // Decided once, on first use, and kept for the life of the process: a resolver that appears
  // later is not noticed. systemd-resolved is preferred when both are present.
  static const DnsBackend backend = [] {
    if (OpenResolved()) return DnsBackend::kResolved;
    if (ResolvconfPath()) return DnsBackend::kResolvconf;
    return DnsBackend::kNone;
  }();
  return backend;
}

// Splits at commas and skips empty pieces, so "a,,b" gives a and b. Characters outside ASCII are
// dropped and blanks are kept. Empty text gives an empty list, which both setters take as a
// request to remove the servers.
std::vector<std::string> SplitServers(std::u16string_view servers) {
  std::vector<std::string> out;
  std::string current;
  for (const char16_t c : servers) {
    if (c == u',') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else if (c < 0x80) {
      current.push_back(static_cast<char>(c));
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Makes two calls on the link: first its server list, then its routing domain. An empty list sends
// an empty array and no domain, which withdraws what an earlier call set. If the second call
// fails, the first one's effect stays.
WinError SetResolvedServers(std::uint32_t index, const std::vector<std::string>& servers) {
  UniqueBus bus = OpenResolved();
  // The backend choice is cached, so the service may have gone away since.
  if (!bus) return kErrorNotReady;
  sd_bus_message* raw = nullptr;
  int result = sd_bus_message_new_method_call(bus.get(), &raw, kResolvedService, kResolvedPath,
                                              kResolvedManager, "SetLinkDNS");
  // sd-bus returns negative errno values, so the sign is turned before translation.
  if (result < 0) return WinErrorFromErrno(-result);
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(raw,
                                                                           sd_bus_message_unref);
  result = sd_bus_message_append(message.get(), "i", static_cast<int>(index));
  if (result >= 0) result = sd_bus_message_open_container(message.get(), 'a', "(iay)");
  for (const std::string& server : servers) {
    IpAddress address;
    // Text that isn't an IPv4 address is left out. After a failed append the remaining servers are
    // skipped too, and the error is returned once the loop has ended.
    if (result < 0 || !ParseIpAddress(kFamilyIpv4, server, address)) continue;
    result = sd_bus_message_open_container(message.get(), 'r', "iay");
    if (result >= 0) result = sd_bus_message_append(message.get(), "i", AF_INET);
    if (result >= 0) {
      result = sd_bus_message_append_array(message.get(), 'y', address.bytes.data(), 4);
    }
    if (result >= 0) result = sd_bus_message_close_container(message.get());
  }
  if (result >= 0) result = sd_bus_message_close_container(message.get());
  if (result < 0) return WinErrorFromErrno(-result);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  result = sd_bus_call(bus.get(), message.get(), 0, &error, nullptr);
  // Freeing also resets the structure, so the next call can use it again.
  sd_bus_error_free(&error);
  if (result < 0) return WinErrorFromErrno(-result);
  // The tunnel's servers answer every name while they are set.
  result = sd_bus_call_method(bus.get(), kResolvedService, kResolvedPath, kResolvedManager,
                              "SetLinkDomains", &error, nullptr, "ia(sb)", static_cast<int>(index),
                              servers.empty() ? 0 : 1, "~.", 1);
  sd_bus_error_free(&error);
  return result < 0 ? WinErrorFromErrno(-result) : kErrorSuccess;
}

// Passes the servers to resolvconf on its standard input, one "nameserver" line each, filed under
// the interface's name. With no servers that record is deleted instead, so the name must still be
// obtainable from the kernel at that time.
WinError SetResolvconfServers(std::uint32_t index, const std::vector<std::string>& servers) {
  const char* path = ResolvconfPath();
  if (!path) return kErrorFileNotFound;
  std::string name;
  if (const WinError error = InterfaceName(index, name)) return error;
  std::string input;
  std::vector<std::string> arguments;
  if (servers.empty()) {
    arguments = {"-d", name, "-f"};
  } else {
    arguments = {"-a", name};
    for (const std::string& server : servers) input += "nameserver " + server + "\n";
  }
  CommandOutcome outcome;
  const WinError started =
      linux_layer::RunChildProcess(path, arguments, input, kResolvconfLimit, outcome);
  if (started != kErrorSuccess) return started;
  if (outcome.timedOut) return kErrorTimeout;
  // A run that ended without an exit code, for example by a signal, counts as failed like a
  // non-zero code.
  if (!outcome.exitCodeRead || outcome.exitCode != 0) return kErrorGenFailure;
  return kErrorSuccess;
}

class LinuxNetworkStack final : public NetworkStack {
 public:
  // ReadRouteTable starts its rows from these defaults too, so their lifetimes and protocol are
  // these fixed values and not what the kernel holds.
  RouteRow NewRouteRow() override {
    RouteRow row;
    row.validLifetime = 0xffffffff;
    row.preferredLifetime = 0xffffffff;
    row.protocol = kRouteProtocolNetMgmt;
    row.immortal = true;
    return row;
  }

  UnicastAddressRow NewUnicastAddressRow() override { return UnicastAddressRow{}; }

  // Dumps the routes and keeps unicast ones of the main table that name an interface. Rows are
  // gathered in a local vector, so `out` stays untouched when the dump fails partway.
  WinError ReadRouteTable(AddressFamily family, std::vector<RouteRow>& out) override {
    RtnlSocket rtnl;
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_DUMP;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    rt->rtm_family = static_cast<unsigned char>(NativeFamily(family));
    std::vector<RouteRow> rows;
    const WinError error = rtnl.Transact(request, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE) return;
      const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
      if (route->rtm_type != RTN_UNICAST) return;
      RouteRow row = NewRouteRow();
      row.destination.family = FamilyFromNative(route->rtm_family);
      if (row.destination.family == kFamilyUnspecified) return;
      row.nextHop.family = row.destination.family;
      row.prefixLength = route->rtm_dst_len;
      // The header field has only 8 bits; where the kernel sends RTA_TABLE, that full number
      // replaces it.
      std::uint32_t table = route->rtm_table;
      std::uint32_t priority = 0;
      const std::size_t length = AddressLength(row.destination.family);
      linux_layer::ForEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
        switch (mnl_attr_get_type(attribute)) {
          case RTA_TABLE:
            table = mnl_attr_get_u32(attribute);
            break;
          case RTA_DST:
            if (mnl_attr_get_payload_len(attribute) == length) {
              std::memcpy(row.destination.bytes.data(), mnl_attr_get_payload(attribute), length);
            }
            break;
          case RTA_GATEWAY:
            if (mnl_attr_get_payload_len(attribute) == length) {
              std::memcpy(row.nextHop.bytes.data(), mnl_attr_get_payload(attribute), length);
            }
            break;
          case RTA_OIF:
            row.interfaceIndex = mnl_attr_get_u32(attribute);
            break;
          case RTA_PRIORITY:
            priority = mnl_attr_get_u32(attribute);
            break;
          default:
            break;
        }
      });
      // A route spread over several next hops has no single outgoing interface attribute and is
      // skipped here.
      if (table != RT_TABLE_MAIN || row.interfaceIndex == 0) return;
      row.interfaceLuid = LuidFromIndex(row.interfaceIndex);
      const std::uint32_t interfaceMetric = Metrics().Get(row.interfaceIndex);
      // Undoes the addition made in PutRoute: with interface metric 10, priority 15 is read as 5.
      // A priority of 4 can't contain that share, so it is kept as 4 instead of wrapping below
      // zero.
      row.metric = priority >= interfaceMetric ? priority - interfaceMetric : priority;
      rows.push_back(row);
    });
    if (error != kErrorSuccess) return error;
    out = std::move(rows);
    return kErrorSuccess;
  }

  WinError CreateRoute(const RouteRow& row) override { return ChangeRoute(row, true); }
  WinError DeleteRoute(const RouteRow& row) override { return ChangeRoute(row, false); }

  WinError ReadInterfaceEntry(std::uint64_t luid, InterfaceEntry& out) override {
    LinkInfo link;
    if (const WinError error = ReadLink(IndexFromLuid(luid), link)) {
      return error == kErrorFileNotFound ? kErrorNotFound : error;
    }
    out.luid = luid;
    out.index = link.index;
    // ARPHRD_NONE is the type of devices without a link-layer header, such as TUN interfaces, so
    // these are reported as tunnels.
    switch (link.type) {
      case ARPHRD_LOOPBACK:
        out.type = kInterfaceTypeSoftwareLoopback;
        break;
      case ARPHRD_ETHER:
        out.type = kTypeEthernet;
        break;
      case ARPHRD_NONE:
        out.type = kTypeTunnel;
        break;
      default:
        out.type = kTypeOther;
        break;
    }
    // "Unknown" is what drivers without carrier reporting say; their lower-up flag decides.
    const bool up =
        link.operState == IF_OPER_UP ||
        (link.operState == IF_OPER_UNKNOWN && (link.flags & IFF_UP) && (link.flags & IFF_LOWER_UP));
    out.operStatus = up ? kOperStatusUp : kOperStatusDown;
    out.inOctets = link.received;
    out.outOctets = link.sent;
    return kErrorSuccess;
  }

  // Combines link data from the kernel with the metric kept in this process. `out` may already be
  // partly filled when the IPv6 or family checks fail, so it must not be used after an error.
  WinError ReadIpInterfaceEntry(AddressFamily family, std::uint64_t luid,
                                IpInterfaceEntry& out) override {
    const std::uint32_t index = IndexFromLuid(luid);
    LinkInfo link;
    if (const WinError error = ReadLink(index, link)) {
      return error == kErrorFileNotFound ? kErrorNotFound : error;
    }
    std::string name;
    if (const WinError error = InterfaceName(index, name)) return error;
    out = IpInterfaceEntry{};
    out.family = family;
    out.luid = luid;
    out.mtu = link.mtu;
    out.useAutomaticMetric = !Metrics().Has(index);
    out.metric = Metrics().Get(index);
    if (family == kFamilyIpv6) {
      // Starts as disabled, so a missing setting is treated like IPv6 being switched off: the
      // interface then has no IPv6 entry.
      std::uint32_t disabled = 1;
      if (!ReadNumber(Ipv6Setting(name, "disable_ipv6"), disabled) || disabled != 0) {
        return kErrorNotFound;
      }
      // The result is ignored on purpose: if the file can't be opened, dadTransmits keeps its
      // default.
      ReadNumber(Ipv6Setting(name, "dad_transmits"), out.dadTransmits);
    } else if (family != kFamilyIpv4) {
      return kErrorInvalidParameter;
    }
    return kErrorSuccess;
  }

  // Applies the kernel settings first and records the metric last, so a failed write leaves the
  // stored metric as it was. Earlier steps are not rolled back. The MTU belongs to the link, so
  // writing an entry of either family changes it for both.
  WinError WriteIpInterfaceEntry(const IpInterfaceEntry& entry) override {
    const std::uint32_t index = IndexFromLuid(entry.luid);
    std::string name;
    if (const WinError error = InterfaceName(index, name)) return error;
    if (entry.family == kFamilyIpv6) {
      if (const WinError error =
              WriteNumber(Ipv6Setting(name, "dad_transmits"), entry.dadTransmits)) {
        return error;
      }
    }
    LinkInfo link;
    if (const WinError error = ReadLink(index, link)) return error;
    // An entry that was read and written back with only a new metric causes no link change.
    if (link.mtu != entry.mtu) {
      if (const WinError error = SetLinkMtu(index, entry.mtu)) return error;
    }
    Metrics().Set(index, entry.metric, entry.useAutomaticMetric);
    return kErrorSuccess;
  }

  WinError CreateUnicastAddress(const UnicastAddressRow& row) override {
    const std::uint32_t index = IndexFromLuid(row.interfaceLuid);
    if (index == 0) return kErrorNotFound;
    const AddressFamily family = row.address.family;
    RtnlSocket rtnl;
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_NEWADDR;
    // An address that is already present makes the kernel answer EEXIST, reported as
    // kErrorObjectAlreadyExists.
    request->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<unsigned char>(NativeFamily(family));
    ifa->ifa_prefixlen = row.onLinkPrefixLength;
    ifa->ifa_index = index;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // Already "preferred": no duplicate-address detection for the address.
    if (family == kFamilyIpv6 && row.dadState == kDadStatePreferred) ifa->ifa_flags = IFA_F_NODAD;
    // Local and peer address are the same, which stands for an ordinary address without a separate
    // peer, also on a point-to-point link.
    mnl_attr_put(request, IFA_LOCAL, AddressLength(family), row.address.bytes.data());
    mnl_attr_put(request, IFA_ADDRESS, AddressLength(family), row.address.bytes.data());
    return rtnl.Transact(request);
  }

  // The index could be computed from the LUID alone; asking for the name checks that the interface
  // still exists.
  WinError LuidToIndex(std::uint64_t luid, std::uint32_t& out) override {
    std::string name;
    const std::uint32_t index = IndexFromLuid(luid);
    if (const WinError error = InterfaceName(index, name)) return error;
    out = index;
    return kErrorSuccess;
  }

  // Stores the LUID in the first eight bytes and leaves the rest zero. Index 3 has LUID 2^48 + 3,
  // which on a little-endian machine begins 03 00 00 00 00 00 01 00. SetInterfaceDnsServers reads
  // it back the same way, so the two must change together.
  WinError LuidToGuid(std::uint64_t luid, InterfaceGuid& out) override {
    std::uint32_t index = 0;
    if (const WinError error = LuidToIndex(luid, index)) return error;
    out = InterfaceGuid{};
    std::memcpy(out.data(), &luid, sizeof luid);
    return kErrorSuccess;
  }

  WinError LuidToAlias(std::uint64_t luid, std::u16string& out) override {
    std::string name;
    if (const WinError error = InterfaceName(IndexFromLuid(luid), name)) return error;
    // Widens byte by byte, which gives the right text for ASCII names.
    out.assign(name.begin(), name.end());
    return kErrorSuccess;
  }

  bool InterfaceDnsAvailable() override { return Backend() != DnsBackend::kNone; }

  WinError SetInterfaceDnsServers(const InterfaceGuid& guid,
                                  std::u16string_view nameServers) override {
    std::uint64_t luid = 0;
    std::memcpy(&luid, guid.data(), sizeof luid);
    std::uint32_t index = 0;
    // A GUID that LuidToGuid did not make normally lacks the LUID tag and ends here as
    // kErrorNotFound.
    if (const WinError error = LuidToIndex(luid, index)) return error;
    const std::vector<std::string> servers = SplitServers(nameServers);
    switch (Backend()) {
      case DnsBackend::kResolved:
        return SetResolvedServers(index, servers);
      case DnsBackend::kResolvconf:
        return SetResolvconfServers(index, servers);
      case DnsBackend::kNone:
        break;
    }
    return kErrorNotSupported;
  }
};

}  // namespace

// One instance serves the process and is built on first use. It has no fields: the shared state is
// in Metrics() and Backend().
NetworkStack& SystemNetworkStack() {
  static LinuxNetworkStack stack;
  return stack;
}

}  // namespace tovi::os
