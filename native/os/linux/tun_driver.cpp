/*
 * Finds or creates kernel TUN interfaces through ioctl and rtnetlink and hands them out as
 * adapters. Load probes the device node and yields a library; the library opens an interface by
 * name or makes a persistent one, and both paths end in Up, which brings the link up before an
 * adapter object exists. The adapter keeps just the interface index, so no descriptor outlives a
 * call. The library reports failure as a null pointer with the reason in the error argument.
 */
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "errno_map.h"
#include "interface_luid.h"
#include "rtnl_socket.h"
#include "tovi/os/tun_adapter.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr const char* kTunKind = "tun";

// Works per UTF-16 unit: ASCII passes unchanged and other units become '?', so "tün" gives "t?n"
// and a surrogate pair gives two question marks.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Whether the link of that index is a TUN device.
WinError IsTun(std::uint32_t index, bool& out) {
  linux_layer::RtnlSocket rtnl;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const auto request = linux_layer::PutLinkRequest(buffer, RTM_GETLINK, index);
  // Cleared before the request, so a failed query or a link that reports no kind leaves false.
  out = false;
  return rtnl.Transact(request.header, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    linux_layer::ForEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      // The kind string is nested one level down: IFLA_LINKINFO holds IFLA_INFO_KIND.
      if (mnl_attr_get_type(attribute) != IFLA_LINKINFO) return;
      linux_layer::ForEachNested(attribute, [&](const nlattr* inner) {
        if (mnl_attr_get_type(inner) == IFLA_INFO_KIND &&
            std::strcmp(mnl_attr_get_str(inner), kTunKind) == 0) {
          out = true;
        }
      });
    });
  });
}

// Routes and addresses need the link administratively up; it has carrier only while a program
// has the device open.
WinError BringUp(std::uint32_t index) {
  linux_layer::RtnlSocket rtnl;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const auto request = linux_layer::PutLinkRequest(buffer, RTM_NEWLINK, index);
  request.link->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter; with IFF_UP alone in it the link's other flags stay
  // as they are.
  request.link->ifi_change = IFF_UP;
  return rtnl.Transact(request.header);
}

// The device stays on the machine when closed, as the adapter does.
class LinuxTunAdapter final : public TunAdapter {
 public:
  explicit LinuxTunAdapter(std::uint32_t index) : index_(index) {}
  std::uint64_t Luid() override { return linux_layer::LuidFromIndex(index_); }

 private:
  std::uint32_t index_;
};

class LinuxTunLibrary final : public TunLibrary {
 public:
  std::unique_ptr<TunAdapter> OpenAdapter(std::u16string_view name, WinError& error) override {
    const std::string narrow = Narrow(name);
    const unsigned index = ::if_nametoindex(narrow.c_str());
    if (index == 0) {
      error = kErrorFileNotFound;
      return nullptr;
    }
    bool tun = false;
    error = IsTun(index, tun);
    if (error != kErrorSuccess) return nullptr;
    if (!tun) {
      // Another kind of device holds the name: it is not ours to use.
      error = kErrorAlreadyExists;
      return nullptr;
    }
    return Up(index, error);
  }

  std::unique_ptr<TunAdapter> CreateAdapter(std::u16string_view name, std::u16string_view,
                                            WinError& error) override {
    const std::string narrow = Narrow(name);
    // IFNAMSIZ counts the terminating null, so a name of IFNAMSIZ - 1 characters is the longest
    // accepted. The check also bounds the memcpy into ifr_name below, where the zeroed request
    // supplies the terminator.
    if (narrow.empty() || narrow.size() >= IFNAMSIZ) {
      error = kErrorInvalidName;
      return nullptr;
    }
    UniqueFd fd(::open(kTunDevice, O_RDWR | O_CLOEXEC));
    if (!fd.Valid()) {
      error = WinErrorFromErrno(errno);
      return nullptr;
    }
    ifreq request;
    std::memset(&request, 0, sizeof request);
    // IFF_TUN asks for IP packets without Ethernet headers; IFF_NO_PI leaves out the packet
    // information the kernel would otherwise put before each one.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, narrow.data(), narrow.size());
    // Without TUNSETPERSIST the interface would vanish when fd closes at the end of this method,
    // and the adapter's index would name nothing.
    if (::ioctl(fd.Get(), TUNSETIFF, &request) != 0 || ::ioctl(fd.Get(), TUNSETPERSIST, 1) != 0) {
      // errno is read before the return, as closing fd on the way out may overwrite it.
      error = WinErrorFromErrno(errno);
      return nullptr;
    }
    const unsigned index = ::if_nametoindex(narrow.c_str());
    if (index == 0) {
      error = WinErrorFromErrno(errno);
      return nullptr;
    }
    return Up(index, error);
  }

 private:
  static std::unique_ptr<TunAdapter> Up(unsigned index, WinError& error) {
    error = BringUp(index);
    if (error != kErrorSuccess) return nullptr;
    return std::make_unique<LinuxTunAdapter>(index);
  }
};

class LinuxTunDriver final : public TunDriver {
 public:
  // The TUN driver of the kernel stands in for the library beside the program.
  TunLoadResult Load(const std::filesystem::path&, std::unique_ptr<TunLibrary>& out) override {
    // Opened just to learn whether the driver can be used; the descriptor closes on return, and
    // CreateAdapter opens its own. On failure `out` is left as it was.
    UniqueFd fd(::open(kTunDevice, O_RDWR | O_CLOEXEC));
    if (!fd.Valid()) return TunLoadResult::kCannotLoad;
    out = std::make_unique<LinuxTunLibrary>();
    return TunLoadResult::kLoaded;
  }
};

}  // namespace

TunDriver& SystemTunDriver() {
  static LinuxTunDriver driver;
  return driver;
}

}  // namespace tovi::os
