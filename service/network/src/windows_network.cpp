/*
 * Builds and undoes a full-tunnel setup: an adapter with fixed addresses, host routes that keep
 * VPN server traffic on the physical interface, two half-range routes per address family that draw
 * the rest into the tunnel, and name servers. The working order is PrepareAdapter,
 * SetServerAddresses and SelectPhysicalInterface, then ApplyRoutes, with Cleanup to undo it. The
 * adapter's LUID ties the steps together, and zero means that no adapter has been obtained yet.
 * Calls that may meet an interface still coming up go through TransientRetry, and a failed setup
 * step leaves its text in lastError_.
 */
#include "tovi/service/windows_network.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "tovi/common/runtime_folder.h"
#include "tovi/common/tunnel_adapter.h"
#include "tovi/common/utf.h"
#include "tovi/service/transient_retry.h"

namespace tovi::service {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIpv4TunnelAddress = "198.19.0.1";
constexpr std::uint8_t kIpv4TunnelPrefixLength = 30;
constexpr std::string_view kIpv6TunnelAddress = "fdfe:dcba:9877::1";
constexpr std::uint8_t kIpv6TunnelPrefixLength = 126;
constexpr std::uint32_t kInterfaceMetric = 5;
// Zero probes turns duplicate address detection off, in keeping with the address row being marked
// as preferred from the start.
constexpr std::uint32_t kDadTransmits = 0;
constexpr std::uint32_t kRouteMetric = 1;
// Covers exactly one server address, and by longest prefix match wins over the /1 routes into the
// tunnel.
constexpr std::uint8_t kBypassPrefixLength = 32;
// Two /1 halves cover the whole address range and are more specific than a /0 route, so the
// machine's own default route can stay in place and takes over again once they are gone.
constexpr std::uint8_t kSplitPrefixLength = 1;

// Opening or creating the adapter and interface settings get longer than everything else.
constexpr std::chrono::milliseconds kAdapterDeadline = 5000ms;
constexpr std::chrono::milliseconds kStepDeadline = 3000ms;
constexpr std::chrono::milliseconds kNetshLimit = 10000ms;

constexpr std::u16string_view kNameServersOn = u"1.1.1.1,8.8.8.8";
constexpr std::string_view kNetshPrefix = "interface ipv4 set dnsservers name=";
constexpr std::string_view kNetshFirstServerTail =
    " source=static address=1.1.1.1 register=none validate=no";
constexpr std::string_view kNetshOffTail = " source=static address=none register=none validate=no";
constexpr std::string_view kNetshSecondServerPrefix = "interface ipv4 add dnsservers name=";
constexpr std::string_view kNetshSecondServerTail = " address=8.8.8.8 index=2 validate=no";
constexpr std::string_view kNetshFileName = "netsh.exe";

constexpr std::string_view kCannotLoadLibrary = "Cannot load bundled wintun.dll";
constexpr std::string_view kIncompatibleLibrary = "Bundled Wintun API is incompatible";
constexpr std::string_view kCannotPrepareAdapter = "Cannot prepare Windows VPN adapter. Error=";
constexpr std::string_view kCannotConfigureInterface = "Cannot configure tunnel interface (family=";
constexpr std::string_view kCannotConfigureAddress = "Cannot configure tunnel address (family=";
constexpr std::string_view kCannotInspectIpv6 = "Cannot inspect tunnel IPv6 support. Error=";
constexpr std::string_view kIpv6Disabled = "IPv6 is disabled on the tunnel; using IPv4 only";
constexpr std::string_view kAdapterPrepared = "Windows adapter prepared and retained by service";
constexpr std::string_view kAdapterUnavailable = "Windows adapter is unavailable";
constexpr std::string_view kCannotReadRoutes = "Cannot read physical network routes";
constexpr std::string_view kNoPhysicalInterface = "No active physical IPv4 Internet interface";
constexpr std::string_view kCannotAddBypassRoute = "Cannot add VPN server bypass route. Error=";
constexpr std::string_view kCannotRecordBypassRoute =
    "Cannot record VPN server bypass route. Error=";
constexpr std::string_view kCannotAddTunnelRoute = "Cannot add tunnel route. Error=";
constexpr std::string_view kCleanupFailed = "Windows VPN route/DNS cleanup failed";
constexpr std::string_view kCannotFindDnsInterface = "Cannot find tunnel DNS interface. Error=";
constexpr std::string_view kCannotConfigureDns = "Cannot configure tunnel DNS. Error=";
constexpr std::string_view kCannotConfigureDnsNetsh = "Cannot configure tunnel DNS (netsh). Error=";

// Only tells the two notations apart by the colon; it does not check that the text is a valid
// address.
os::AddressFamily FamilyOf(std::string_view address) {
  return address.find(':') != std::string_view::npos ? os::kFamilyIpv6 : os::kFamilyIpv4;
}

std::string WithCode(std::string_view text, os::WinError code) {
  return std::string(text) + std::to_string(code);
}

// The texts passed in end with an open "(family=", which is closed here: family 2 and code 5 give
// "(family=2). Error=5".
std::string WithFamily(std::string_view text, os::AddressFamily family, os::WinError code) {
  return std::string(text) + std::to_string(family) + "). Error=" + std::to_string(code);
}

// 0.0.0.0/1 and 128.0.0.0/1; ::/1 and 8000::/1.
bool IsSplitPrefix(const os::IpAddress& destination) {
  std::size_t length = 0;
  if (destination.family == os::kFamilyIpv4) {
    length = 4;
  } else if (destination.family == os::kFamilyIpv6) {
    length = 16;
  } else {
    return false;
  }
  // The mask ignores the top bit, so first bytes 0 and 128 pass while 64 does not. The remaining
  // bytes of the family's length must then be zero.
  if ((destination.bytes[0] & 0x7f) != 0) return false;
  return std::all_of(destination.bytes.begin() + 1, destination.bytes.begin() + length,
                     [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

// seams_ is declared before record_, so it is already initialised when its file system is passed
// on.
WindowsNetwork::WindowsNetwork(NetworkSeams seams) : seams_(seams), record_(seams_.fileSystem) {}

WindowsNetwork::~WindowsNetwork() {
  // Must come first: routes and name servers are removed through the adapter's LUID while the
  // adapter still exists.
  Cleanup();
  adapter_.reset();
  library_.reset();
}

// Works in dependent steps: library, adapter, LUID, IPv4, IPv6 if present, then clean-up. Until an
// adapter is held, a repeated call starts again from the top.
bool WindowsNetwork::PrepareAdapter() {
  if (adapter_) return true;

  // Bypass routes of a run that was killed: the clean-up below removes them with the rest.
  for (const os::RouteRow& row : record_.Read()) {
    // An earlier call that failed before it held an adapter has already taken these rows in; the
    // check keeps them from being listed twice.
    if (std::find(bypassRoutes_.begin(), bypassRoutes_.end(), row) == bypassRoutes_.end()) {
      bypassRoutes_.push_back(row);
    }
  }

  std::unique_ptr<os::TunLibrary> library;
  switch (seams_.tun.Load(ExecutableDirectory(seams_.fileSystem), library)) {
    case os::TunLoadResult::kLoaded:
      break;
    case os::TunLoadResult::kCannotLoad:
      lastError_ = kCannotLoadLibrary;
      return false;
    case os::TunLoadResult::kIncompatible:
      lastError_ = kIncompatibleLibrary;
      return false;
  }
  // Reached only while adapter_ is empty, so replacing an earlier library cannot pull it from
  // under an adapter in use.
  library_ = std::move(library);

  std::unique_ptr<os::TunAdapter> adapter;
  const os::WinError prepared = TransientRetry(seams_.clock, kAdapterDeadline).Run([&] {
    os::WinError error = os::kErrorSuccess;
    // An existing adapter of this name is reused, and a new one is created only when opening
    // fails. The error left after creation decides whether both are tried again, for up to 5000
    // ms.
    adapter = library_->OpenAdapter(kTunnelAdapterName, error);
    if (adapter) return os::kErrorSuccess;
    adapter = library_->CreateAdapter(kTunnelAdapterName, kAdapterTunnelType, error);
    return adapter ? os::kErrorSuccess : error;
  });
  if (!adapter) {
    lastError_ = WithCode(kCannotPrepareAdapter, prepared);
    return false;
  }
  adapter_ = std::move(adapter);
  tunnelLuid_ = adapter_->Luid();

  if (!ConfigureTunnelAddress(kIpv4TunnelAddress, kIpv4TunnelPrefixLength)) return false;

  os::IpInterfaceEntry ipv6;
  // Asks whether the tunnel has an IPv6 side at all. "Not found" is an accepted answer that leaves
  // ipv6Enabled_ false, and ApplyRoutes then adds no IPv6 routes; other errors end the
  // preparation.
  const os::WinError inspected =
      seams_.stack.ReadIpInterfaceEntry(os::kFamilyIpv6, tunnelLuid_, ipv6);
  if (inspected == os::kErrorSuccess) {
    if (!ConfigureTunnelAddress(kIpv6TunnelAddress, kIpv6TunnelPrefixLength)) return false;
    ipv6Enabled_ = true;
  } else if (inspected == os::kErrorNotFound || inspected == os::kErrorFileNotFound) {
    seams_.log.Write(kIpv6Disabled);
  } else {
    lastError_ = WithCode(kCannotInspectIpv6, inspected);
    return false;
  }

  // Has to wait until tunnelLuid_ is set, since Cleanup does nothing while it is zero. It also
  // deletes the recorded bypass routes merged in at the top.
  if (!Cleanup()) return false;
  seams_.log.Write(kAdapterPrepared);
  return true;
}

// Sets the interface options first, then adds the address. Needs tunnelLuid_, and is called once
// for each address family in use.
bool WindowsNetwork::ConfigureTunnelAddress(std::string_view address, std::uint8_t prefixLength) {
  const os::AddressFamily family = FamilyOf(address);
  os::UnicastAddressRow row = seams_.stack.NewUnicastAddressRow();
  row.interfaceLuid = tunnelLuid_;
  os::ParseIpAddress(family, address, row.address);
  row.onLinkPrefixLength = prefixLength;
  row.dadState = os::kDadStatePreferred;
  row.prefixOrigin = os::kPrefixOriginManual;
  row.suffixOrigin = os::kSuffixOriginManual;

  // Reading and writing are retried as one unit, so each try changes a freshly read entry and
  // leaves the other settings as the system reported them. An interface that is not found yet
  // counts as transient, which gives it time to appear.
  const os::WinError configured = TransientRetry(seams_.clock, kAdapterDeadline).Run([&] {
    os::IpInterfaceEntry entry;
    const os::WinError read = seams_.stack.ReadIpInterfaceEntry(family, tunnelLuid_, entry);
    if (read != os::kErrorSuccess) return read;
    // The system refuses an IPv4 entry written back with its site prefix length set.
    if (family == os::kFamilyIpv4) entry.sitePrefixLength = 0;
    // The fixed metric below takes effect only with the automatic one switched off.
    entry.useAutomaticMetric = false;
    entry.metric = kInterfaceMetric;
    entry.mtu = kTunnelMtu;
    entry.dadTransmits = kDadTransmits;
    return seams_.stack.WriteIpInterfaceEntry(entry);
  });
  if (configured != os::kErrorSuccess) {
    lastError_ = WithFamily(kCannotConfigureInterface, family, configured);
    return false;
  }

  const os::WinError created = TransientRetry(seams_.clock, kStepDeadline).Run([&] {
    return seams_.stack.CreateUnicastAddress(row);
  });
  // A reused adapter may still carry the address from an earlier run, so "already exists" is as
  // good as created.
  if (created == os::kErrorSuccess || created == os::kErrorObjectAlreadyExists) return true;
  lastError_ = WithFamily(kCannotConfigureAddress, family, created);
  return false;
}

bool WindowsNetwork::AdapterPresent() {
  // No adapter has been obtained yet, so there is no interface to ask about.
  if (tunnelLuid_ == 0) return false;
  os::InterfaceEntry entry;
  return seams_.stack.ReadInterfaceEntry(tunnelLuid_, entry) == os::kErrorSuccess;
}

bool WindowsNetwork::AdapterUp() {
  if (tunnelLuid_ == 0) return false;
  os::InterfaceEntry entry;
  return seams_.stack.ReadInterfaceEntry(tunnelLuid_, entry) == os::kErrorSuccess &&
         entry.operStatus == os::kOperStatusUp;
}

std::pair<std::uint64_t, std::uint64_t> WindowsNetwork::TrafficSinceBaseline() {
  os::InterfaceEntry entry;
  // Without a readable interface both counts are zero, and the baselines stay as they were for the
  // next call.
  if (tunnelLuid_ == 0 ||
      seams_.stack.ReadInterfaceEntry(tunnelLuid_, entry) != os::kErrorSuccess) {
    return {0, 0};
  }
  // A counter that went backwards (the interface was made anew) counts again from zero.
  if (entry.inOctets < receivedBaseline_) receivedBaseline_ = 0;
  // Each direction is handled by itself. With a baseline of 5000 and a counter now at 300, the
  // baseline drops to 0 and 300 is reported; the unsigned subtraction would otherwise wrap to a
  // huge number.
  if (entry.outOctets < sentBaseline_) sentBaseline_ = 0;
  return {entry.inOctets - receivedBaseline_, entry.outOctets - sentBaseline_};
}

// Only stores the list; routes already in place are not touched, and the next
// AddServerBypassRoutes uses the new one.
void WindowsNetwork::SetServerAddresses(std::vector<std::string> addresses) {
  serverAddresses_ = std::move(addresses);
}

// Scans the IPv4 route table for default routes, and keeps the interface and next hop of the
// cheapest usable one for AddServerBypassRoutes. Needs the adapter, so that the tunnel can be told
// apart from the physical interfaces.
bool WindowsNetwork::SelectPhysicalInterface() {
  if (!adapter_) {
    lastError_ = kAdapterUnavailable;
    return false;
  }
  std::vector<os::RouteRow> table;
  if (seams_.stack.ReadRouteTable(os::kFamilyIpv4, table) != os::kErrorSuccess) {
    lastError_ = kCannotReadRoutes;
    return false;
  }

  std::uint64_t bestCost = std::numeric_limits<std::uint64_t>::max();
  bool chosen = false;
  std::uint64_t luid = 0;
  os::IpAddress nextHop;
  for (const os::RouteRow& row : table) {
    // Prefix length 0 marks a default route. The tunnel is passed over, as bypass routes through
    // it would lead server traffic back into the tunnel.
    if (row.prefixLength != 0 || row.interfaceLuid == tunnelLuid_) continue;
    os::InterfaceEntry entry;
    if (seams_.stack.ReadInterfaceEntry(row.interfaceLuid, entry) != os::kErrorSuccess ||
        entry.operStatus != os::kOperStatusUp || entry.type == os::kInterfaceTypeSoftwareLoopback) {
      continue;
    }
    os::IpInterfaceEntry ip;
    if (seams_.stack.ReadIpInterfaceEntry(os::kFamilyIpv4, row.interfaceLuid, ip) !=
        os::kErrorSuccess) {
      continue;
    }
    // The route's and the interface's metrics count together: 0 + 25 beats 10 + 20. Widening
    // before the addition keeps large metrics from wrapping round.
    const std::uint64_t cost = std::uint64_t{row.metric} + std::uint64_t{ip.metric};
    // Strictly less, so that of two equal costs the row found first stays chosen.
    if (cost < bestCost) {
      chosen = true;
      luid = row.interfaceLuid;
      nextHop = row.nextHop;
      bestCost = cost;
    }
  }
  // Stored even when nothing was chosen. The LUID is then zero, which replaces an earlier
  // selection and makes AddServerBypassRoutes add nothing.
  physicalLuid_ = luid;
  nextHop_ = nextHop;

  std::u16string alias;
  if (!chosen || seams_.stack.LuidToAlias(physicalLuid_, alias) != os::kErrorSuccess) {
    lastError_ = kNoPhysicalInterface;
    return false;
  }
  physicalAlias_ = ToUtf8(alias);

  os::InterfaceEntry tunnel;
  // Traffic is counted from this moment; when the counters cannot be read, it is counted from
  // zero.
  if (tunnelLuid_ == 0 ||
      seams_.stack.ReadInterfaceEntry(tunnelLuid_, tunnel) != os::kErrorSuccess) {
    receivedBaseline_ = 0;
    sentBaseline_ = 0;
  } else {
    receivedBaseline_ = tunnel.inOctets;
    sentBaseline_ = tunnel.outOctets;
  }
  lastError_.clear();
  return true;
}

bool WindowsNetwork::AddServerBypassRoutes() {
  // Nothing to bypass counts as success, so ApplyRoutes goes on to the tunnel routes.
  if (physicalLuid_ == 0 || serverAddresses_.empty()) return true;
  for (const std::string& server : serverAddresses_) {
    os::RouteRow row = seams_.stack.NewRouteRow();
    // Only IPv4 literals get a route; an entry that does not parse as one, such as an IPv6
    // address, is skipped without an error.
    if (!os::ParseIpAddress(os::kFamilyIpv4, server, row.destination)) continue;
    row.interfaceLuid = physicalLuid_;
    row.prefixLength = kBypassPrefixLength;
    row.nextHop = nextHop_;
    row.nextHop.family = os::kFamilyIpv4;
    row.metric = kRouteMetric;
    row.protocol = os::kRouteProtocolNetMgmt;
    // True when this very row was added by an earlier call or came from the record. It is then
    // neither recorded nor listed a second time, and stays ours even if the system says it already
    // exists.
    const bool remembered =
        std::find(bypassRoutes_.begin(), bypassRoutes_.end(), row) != bypassRoutes_.end();
    if (!remembered) {
      // On record before it exists, so that no moment leaves a route of ours unrecorded.
      std::vector<os::RouteRow> recorded = bypassRoutes_;
      recorded.push_back(row);
      // Success is zero, so the branch is taken on failure, and no route is created that the
      // record does not hold.
      if (const os::WinError error = record_.Write(recorded)) {
        lastError_ = WithCode(kCannotRecordBypassRoute, error);
        return false;
      }
    }
    const os::WinError created = TransientRetry(seams_.clock, kStepDeadline).Run([&] {
      return seams_.stack.CreateRoute(row);
    });
    if (created == os::kErrorSuccess) {
      if (!remembered) bypassRoutes_.push_back(row);
      continue;
    }
    // Not made, or there already and so someone else's: off the record, and it stays when we
    // clean up.
    if (!remembered) record_.Write(bypassRoutes_);
    if (created == os::kErrorObjectAlreadyExists) continue;
    lastError_ = WithCode(kCannotAddBypassRoute, created);
    // Routes made earlier in the loop stay in bypassRoutes_, where the Cleanup in ApplyRoutes
    // finds them.
    return false;
  }
  return true;
}

bool WindowsNetwork::AddTunnelRoute(std::string_view prefix, std::uint8_t prefixLength) {
  const os::AddressFamily family = FamilyOf(prefix);
  os::RouteRow row = seams_.stack.NewRouteRow();
  row.interfaceLuid = tunnelLuid_;
  os::ParseIpAddress(family, prefix, row.destination);
  row.destination.family = family;
  row.prefixLength = prefixLength;
  // An all-zero next hop makes the route on-link: packets go straight into the tunnel interface,
  // with no gateway.
  row.nextHop = os::IpAddress{family, {}};
  row.metric = kRouteMetric;
  row.protocol = os::kRouteProtocolNetMgmt;
  const os::WinError created = TransientRetry(seams_.clock, kStepDeadline).Run([&] {
    return seams_.stack.CreateRoute(row);
  });
  // Unlike a bypass route, one that already exists is taken as ours, because it sits on the
  // tunnel's own interface. The list serves the TunnelRoutes observer; Cleanup finds these routes
  // by scanning the table.
  if (created == os::kErrorSuccess || created == os::kErrorObjectAlreadyExists) {
    tunnelRoutes_.push_back(row);
    return true;
  }
  lastError_ = WithCode(kCannotAddTunnelRoute, created);
  return false;
}

bool WindowsNetwork::ApplyRoutes() {
  // The order matters, and the first failure stops the chain. Bypass routes come first so that
  // server traffic already has its way round the tunnel when the split routes start to draw
  // everything else in. Name servers are set last, once the routes are there.
  const bool applied = AddServerBypassRoutes() && AddTunnelRoute("0.0.0.0", kSplitPrefixLength) &&
                       AddTunnelRoute("128.0.0.0", kSplitPrefixLength) &&
                       (!ipv6Enabled_ || (AddTunnelRoute("::", kSplitPrefixLength) &&
                                          AddTunnelRoute("8000::", kSplitPrefixLength))) &&
                       SetTunnelDns(true);
  if (applied) {
    lastError_.clear();
    return true;
  }
  // The first failure is what the caller needs to see, not the clean-up's.
  const std::string failure = lastError_;
  // Undoes whatever part of the chain succeeded, and may overwrite lastError_ with its own text.
  Cleanup();
  lastError_ = failure;
  return false;
}

// Runs to the end even when a step fails, so that one error does not leave the rest in place; ok
// carries a route failure to the final answer. It can be called when nothing was applied.
bool WindowsNetwork::Cleanup() {
  if (tunnelLuid_ == 0) return true;

  bool ok = true;
  std::vector<os::RouteRow> table;
  if (seams_.stack.ReadRouteTable(os::kFamilyUnspecified, table) != os::kErrorSuccess) {
    ok = false;
  } else {
    // Found by scanning, so that routes left by an earlier run go too.
    for (const os::RouteRow& row : table) {
      // All three must hold, so other routes on the tunnel interface and split routes on other
      // interfaces are left alone.
      if (row.interfaceLuid != tunnelLuid_ || row.prefixLength != kSplitPrefixLength ||
          !IsSplitPrefix(row.destination)) {
        continue;
      }
      const os::WinError deleted = seams_.stack.DeleteRoute(row);
      // A route that vanished between the scan and the deletion is already in the wanted state.
      if (deleted != os::kErrorSuccess && deleted != os::kErrorNotFound) ok = false;
    }
  }
  tunnelRoutes_.clear();

  for (const os::RouteRow& row : bypassRoutes_) seams_.stack.DeleteRoute(row);
  bypassRoutes_.clear();
  // The list is empty by now, so this removes the record file.
  record_.Write(bypassRoutes_);

  // Tried even after a route failure, so that the name servers are not kept because of it.
  const bool dnsOff = SetTunnelDns(false);
  if (!dnsOff || !ok) {
    // Replaces the more detailed text SetTunnelDns may have left.
    lastError_ = kCleanupFailed;
    return false;
  }
  return true;
}

// Uses the system's interface DNS call where there is one, and the network shell otherwise. The
// first identifies the tunnel by GUID, the second by interface index, so each path converts the
// LUID in its own way.
bool WindowsNetwork::SetTunnelDns(bool on) {
  if (seams_.stack.InterfaceDnsAvailable()) {
    os::InterfaceGuid guid{};
    const os::WinError found = TransientRetry(seams_.clock, kStepDeadline).Run([&] {
      return seams_.stack.LuidToGuid(tunnelLuid_, guid);
    });
    if (found != os::kErrorSuccess) {
      lastError_ = WithCode(kCannotFindDnsInterface, found);
      return false;
    }
    const std::u16string_view servers = on ? kNameServersOn : std::u16string_view{};
    const os::WinError set = TransientRetry(seams_.clock, kStepDeadline).Run([&] {
      return seams_.stack.SetInterfaceDnsServers(guid, servers);
    });
    if (set == os::kErrorSuccess) return true;
    lastError_ = WithCode(kCannotConfigureDns, set);
    return false;
  }

  std::uint32_t index = 0;
  const os::WinError found = seams_.stack.LuidToIndex(tunnelLuid_, index);
  if (found != os::kErrorSuccess) {
    lastError_ = WithCode(kCannotFindDnsInterface, found);
    return false;
  }
  // The index stands where the shell expects a name: index 12 gives "name=12".
  const std::string prefix = std::string(kNetshPrefix) + std::to_string(index);
  os::WinError result = SetStaticDnsWithNetsh(on, prefix);
  // The second server is added at position 2, behind the first, so it is sent only after the first
  // was set. Switching off needs no second command.
  if (result == os::kErrorSuccess && on) result = AddSecondaryDnsWithNetsh(index);
  if (result == os::kErrorSuccess) return true;
  lastError_ = WithCode(kCannotConfigureDnsNetsh, result);
  return false;
}

os::WinError WindowsNetwork::SetStaticDnsWithNetsh(bool on, const std::string& prefix) {
  const std::string arguments = prefix + std::string(on ? kNetshFirstServerTail : kNetshOffTail);
  // The shell's exit code is judged by the same list as system errors, so a code outside it, such
  // as 1, ends the tries at once.
  return TransientRetry(seams_.clock, kStepDeadline).Run([&] { return RunNetsh(arguments); });
}

os::WinError WindowsNetwork::AddSecondaryDnsWithNetsh(std::uint32_t index) {
  const std::string arguments = std::string(kNetshSecondServerPrefix) + std::to_string(index) +
                                std::string(kNetshSecondServerTail);
  // Retried apart from the first command, with its own 3000 ms, so a busy answer here does not set
  // the first server again.
  return TransientRetry(seams_.clock, kStepDeadline).Run([&] { return RunNetsh(arguments); });
}

os::WinError WindowsNetwork::RunNetsh(std::string_view arguments) {
  std::filesystem::path folder;
  const os::WinError located = seams_.commands.SystemFolder(folder);
  if (located != os::kErrorSuccess) return located;
  // The full path under the system folder is used, so the search path has no say in which program
  // starts.
  const std::filesystem::path path = folder / kNetshFileName;
  // The quotes keep a path with spaces together as the first argument.
  const std::u16string commandLine = u"\"" + path.u16string() + u"\" " + ToUtf16(arguments);
  os::CommandOutcome outcome;
  const os::WinError started = seams_.commands.Run(path, commandLine, kNetshLimit, outcome);
  if (started != os::kErrorSuccess) return started;
  // This code is not on the transient list, so a run that hit the 10000 ms limit is not repeated.
  if (outcome.timedOut || !outcome.exitCodeRead) return os::kErrorTimeout;
  // An exit code of zero reads as success to the callers.
  return outcome.exitCode;
}

}  // namespace tovi::service
