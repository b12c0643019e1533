// tovi_physical_network: the physical network check on Linux, in place of the PowerShell query
// of the physical adapters. It prints "UP" when a physical interface (not virtual, not loopback,
// not a tunnel) is operationally up, "DOWN" otherwise, without a line end, and exits 0; when the
// links cannot be read it writes the reason to standard error and exits 1.
//
// The links come from rtnetlink in the program's own network namespace: sysfs shows the
// namespace it was mounted in. Inside a test namespace every link is virtual (a veth), so
// TOVI_PHYSICAL_UPLINK=<name> makes the link of that name the only physical one.
#include <linux/if.h>
#include <linux/if_arp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/rtnl_socket.h"

namespace {

using tovi::os::kErrorSuccess;
using tovi::os::WinError;
namespace rtnl = tovi::os::linux_layer;

constexpr char kUplinkVariable[] = "TOVI_PHYSICAL_UPLINK";
constexpr char kUp[] = "UP";
constexpr char kDown[] = "DOWN";

struct Link {
  std::string name;
  unsigned type = 0;
  unsigned flags = 0;
  std::uint8_t operState = IF_OPER_UNKNOWN;
  // Links made by a driver's link operations (veth, bridge, tun, wireguard, vlan, ...) name
  // their kind; a network card's driver names none.
  bool hasKind = false;
};

bool IsTunnelType(unsigned type) {
  switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_SIT:
    case ARPHRD_PPP:
    case ARPHRD_VOID:
      return true;
    default:
      return false;
  }
}

bool IsPhysical(const Link& link) {
  if (link.type == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK) != 0) return false;
  return !link.hasKind && !IsTunnelType(link.type);
}

// Drivers without carrier reporting leave the state unknown; their flags then tell.
bool IsOperationallyUp(const Link& link) {
  if (link.operState == IF_OPER_UP) return true;
  return link.operState == IF_OPER_UNKNOWN && (link.flags & IFF_UP) != 0 &&
         (link.flags & IFF_RUNNING) != 0;
}

Link ReadLink(const nlmsghdr* message) {
  Link link;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  link.type = info->ifi_type;
  link.flags = info->ifi_flags;
  rtnl::ForEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case IFLA_IFNAME:
        link.name = mnl_attr_get_str(attribute);
        break;
      case IFLA_OPERSTATE:
        link.operState = mnl_attr_get_u8(attribute);
        break;
      case IFLA_LINKINFO:
        rtnl::ForEachNested(attribute, [&](const nlattr* inner) {
          if (mnl_attr_get_type(inner) == IFLA_INFO_KIND) link.hasKind = true;
        });
        break;
      default:
        break;
    }
  });
  return link;
}

}  // namespace

int main() {
  const char* uplink = std::getenv(kUplinkVariable);
  const bool overridden = uplink != nullptr && *uplink != '\0';
  rtnl::RtnlSocket socket;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const auto request = rtnl::PutLinkRequest(buffer, RTM_GETLINK, 0);
  request.header->nlmsg_flags = NLM_F_DUMP;
  bool up = false;
  const WinError error = socket.Transact(request.header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const Link link = ReadLink(message);
    const bool physical = overridden ? link.name == uplink : IsPhysical(link);
    if (physical && IsOperationallyUp(link)) up = true;
  });
  if (error != kErrorSuccess) {
    std::fprintf(stderr, "tovi_physical_network: the links could not be read (error %u)\n",
                 static_cast<unsigned>(error));
    return 1;
  }
  std::fputs(up ? kUp : kDown, stdout);
  return 0;
}
