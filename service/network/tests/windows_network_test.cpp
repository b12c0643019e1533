#include "tovi/service/windows_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tovi/common/utf.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/fake_command_runner.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/fake_network_stack.h"
#include "tovi/os/fake/fake_tun_driver.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service {
namespace {

using namespace std::chrono_literals;
using os::fake::NetworkCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These values identify the interfaces in the fake stack and must differ from one another. Rig
// adds the first three; the loopback joins only in SelectTest.
constexpr std::uint64_t kTunnel = 0x0035000001000000;
constexpr std::uint64_t kEthernet = 0x0006000002000000;
constexpr std::uint64_t kWifi = 0x0047000003000000;
constexpr std::uint64_t kLoopback = 0x0018000004000000;

// A helper that returns a value cannot use ASSERT, so a text that does not parse marks the test as
// failed and the address is returned anyway.
os::IpAddress Ip(os::AddressFamily family, std::string_view text) {
  os::IpAddress address;
  EXPECT_TRUE(os::ParseIpAddress(family, text, address)) << text;
  return address;
}
os::IpAddress V4(std::string_view text) {
  return Ip(os::kFamilyIpv4, text);
}
os::IpAddress V6(std::string_view text) {
  return Ip(os::kFamilyIpv6, text);
}

// The manager on fakes of every seam.
struct Rig {
  // The last number of each interface is its metric. With equal route metrics Ethernet at 25 beats
  // Wi-Fi at 35, and several tests count on that.
  Rig() {
    files.programData = temp.Path();
    files.executablePath = temp.Path() / "bin" / "tovi_vpn_service";
    // The fake driver hands out this LUID, so it must be the one the stack knows the tunnel by.
    tun.adapterLuid = kTunnel;
    stack.AddInterface(kTunnel, u"zuzavuzeroz0", 0, /*ipv6=*/true);
    stack.AddInterface(kEthernet, u"Ethernet", 25);
    stack.AddInterface(kWifi, u"Wi-Fi", 35);
  }

  NetworkSeams Seams() { return {stack, tun, commands, clock, files, log}; }
  // Builds the manager on the first call. After network.reset() the next call builds a new one on
  // the same fakes, which is how tests start a second run.
  WindowsNetwork& Network() {
    if (!network) network = std::make_unique<WindowsNetwork>(Seams());
    return *network;
  }
  WindowsNetwork& Prepared() {
    EXPECT_TRUE(Network().PrepareAdapter()) << Network().LastError();
    return *network;
  }
  std::string Log() const {
    std::ifstream in(temp.Path() / "tovi-connect" / "runner_native.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Copies the rows in table order and includes default routes, so callers can check the order of
  // creation.
  std::vector<os::RouteRow> RoutesOn(std::uint64_t luid) const {
    std::vector<os::RouteRow> rows;
    for (const auto& row : stack.routes) {
      if (row.interfaceLuid == luid) rows.push_back(row);
    }
    return rows;
  }

  os::fake::TempDir temp;
  os::fake::FakeFileSystem files;
  os::fake::FakeClock clock;
  NativeLog log{files, clock};
  os::fake::FakeNetworkStack stack;
  os::fake::FakeTunDriver tun;
  os::fake::FakeCommandRunner commands;
  // Declared last so that it is destroyed first: the manager's destructor still cleans up through
  // the fakes above.
  std::unique_ptr<WindowsNetwork> network;
};

// Rig is a base class, not a member, so that a test can pass itself to the arrange functions that
// take a Rig.
class WindowsNetworkTest : public ::testing::Test, public Rig {};

// ---- adapter ----

TEST_F(WindowsNetworkTest, PrepareCreatesTheAdapterAndSetsAddressesAndSettingsOnce) {
  WindowsNetwork& net = Prepared();
  // Joining an empty name adds a trailing separator. Path comparison counts it, so the folder must
  // be handed over in exactly that form.
  EXPECT_EQ(tun.loadedFrom, temp.Path() / "bin" / "");
  EXPECT_EQ(tun.openedName, u"zuzavuzeroz0");
  EXPECT_EQ(tun.createdType, u"Xray");
  EXPECT_EQ(tun.creates, 1);
  EXPECT_EQ(net.TunnelLuid(), kTunnel);
  EXPECT_TRUE(net.Ipv6Enabled());

  ASSERT_EQ(stack.addresses.size(), 2u);
  EXPECT_EQ(stack.addresses[0].address, V4("198.19.0.1"));
  EXPECT_EQ(stack.addresses[0].onLinkPrefixLength, 30);
  EXPECT_EQ(stack.addresses[1].address, V6("fdfe:dcba:9877::1"));
  EXPECT_EQ(stack.addresses[1].onLinkPrefixLength, 126);
  for (const auto& row : stack.addresses) {
    EXPECT_EQ(row.interfaceLuid, kTunnel);
    // The addresses are created as already preferred, in line with the zero dadTransmits checked
    // below.
    EXPECT_EQ(row.dadState, os::kDadStatePreferred);
    EXPECT_EQ(row.prefixOrigin, os::kPrefixOriginManual);
    EXPECT_EQ(row.suffixOrigin, os::kSuffixOriginManual);
  }
  for (const auto family : {os::kFamilyIpv4, os::kFamilyIpv6}) {
    const os::IpInterfaceEntry& entry = stack.ipInterfaces.at({family, kTunnel});
    EXPECT_FALSE(entry.useAutomaticMetric);
    EXPECT_EQ(entry.metric, 5u);
    EXPECT_EQ(entry.mtu, 1280u);
    EXPECT_EQ(entry.dadTransmits, 0u);
  }
  EXPECT_THAT(Log(), HasSubstr("Windows adapter prepared and retained by service\r\n"));

  // The second call must return early: no further open and no further read of the interface
  // settings.
  const int reads = stack.Calls(NetworkCall::kReadIpInterfaceEntry);
  EXPECT_TRUE(net.PrepareAdapter());
  EXPECT_EQ(tun.opens, 1);
  EXPECT_EQ(stack.Calls(NetworkCall::kReadIpInterfaceEntry), reads);
}

TEST_F(WindowsNetworkTest, AnAdapterLeftByAnEarlierRunIsOpenedAndItsAddressesCount) {
  tun.adapterExists = true;
  // The addresses are put in place before the manager exists, so its own attempt to add them meets
  // duplicates. Prepare must take that as success.
  stack.CreateUnicastAddress({kTunnel, V4("198.19.0.1"), 30, 0, 0, 0});
  stack.CreateUnicastAddress({kTunnel, V6("fdfe:dcba:9877::1"), 126, 0, 0, 0});
  Prepared();
  EXPECT_EQ(tun.creates, 0);
  EXPECT_EQ(stack.addresses.size(), 2u);
}

TEST_F(WindowsNetworkTest, PrepareRemovesSplitRoutesLeftByACrashedRun) {
  // Rows go straight into the table, past the fake's CreateRoute, so they look like something
  // found at start-up. The next hop is the zero address of the destination's family.
  const auto split = [&](std::uint64_t luid, os::IpAddress destination, std::uint8_t length) {
    os::RouteRow row = stack.NewRouteRow();
    row.interfaceLuid = luid;
    row.destination = destination;
    row.prefixLength = length;
    row.nextHop = os::IpAddress{destination.family, {}};
    stack.routes.push_back(row);
  };
  split(kTunnel, V4("0.0.0.0"), 1);
  split(kTunnel, V4("128.0.0.0"), 1);
  split(kTunnel, V6("::"), 1);
  split(kTunnel, V6("8000::"), 1);
  // Not ours to remove: other lengths, other prefixes, other interfaces.
  split(kTunnel, V4("64.0.0.0"), 2);
  split(kTunnel, V4("10.0.0.0"), 1);
  // This lies in the same /1 network as 8000::, but the match is on the exact destination, so it
  // stays.
  split(kTunnel, V6("8000::1"), 1);
  split(kEthernet, V4("0.0.0.0"), 1);
  Prepared();
  // Four of the eight rows remain, in their old order.
  ASSERT_EQ(stack.routes.size(), 4u);
  EXPECT_EQ(stack.routes[0].destination, V4("64.0.0.0"));
  EXPECT_EQ(stack.routes[1].destination, V4("10.0.0.0"));
  EXPECT_EQ(stack.routes[2].destination, V6("8000::1"));
  EXPECT_EQ(stack.routes[3].interfaceLuid, kEthernet);
}

struct PrepareFailure {
  const char* name;
  // Runs before the manager is made, so a fault can hit even the loading of the driver.
  std::function<void(Rig&)> arrange;
  std::string error;
};

void PrintTo(const PrepareFailure& c, std::ostream* os) {
  *os << c.name;
}

class PrepareFailureTest : public WindowsNetworkTest,
                           public ::testing::WithParamInterface<PrepareFailure> {};

TEST_P(PrepareFailureTest, LeavesItsText) {
  GetParam().arrange(*this);
  EXPECT_FALSE(Network().PrepareAdapter());
  EXPECT_EQ(Network().LastError(), GetParam().error);
}

// FailNext takes one answer per call, where 0 lets the call through; FailAlways does not run out.
// A list of 100 equal errors does the same job here, since five seconds allow 51 tries.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFailureTest,
    ::testing::Values(
        PrepareFailure{"Missing", [](Rig& t) { t.tun.loadResult = os::TunLoadResult::kCannotLoad; },
                       "Cannot load bundled wintun.dll"},
        PrepareFailure{"Incompatible",
                       [](Rig& t) { t.tun.loadResult = os::TunLoadResult::kIncompatible; },
                       "Bundled Wintun API is incompatible"},
        PrepareFailure{"CreateRefused", [](Rig& t) { t.tun.createErrors = {5}; },
                       "Cannot prepare Windows VPN adapter. Error=5"},
        PrepareFailure{"CreateNeverReady", [](Rig& t) { t.tun.createErrors.assign(100, 21); },
                       "Cannot prepare Windows VPN adapter. Error=21"},
        PrepareFailure{"InterfaceNeverReadable",
                       [](Rig& t) { t.stack.FailAlways(NetworkCall::kReadIpInterfaceEntry, 1168); },
                       "Cannot configure tunnel interface (family=2). Error=1168"},
        PrepareFailure{"InterfaceWriteRefused",
                       [](Rig& t) { t.stack.FailNext(NetworkCall::kWriteIpInterfaceEntry, {87}); },
                       "Cannot configure tunnel interface (family=2). Error=87"},
        PrepareFailure{"Ipv6InterfaceWriteRefused",
                       [](Rig& t) {
                         // The IPv4 interface is written first and succeeds, so the 5 falls on
                         // IPv6, which the text reports as family 23.
                         t.stack.FailNext(NetworkCall::kWriteIpInterfaceEntry, {0, 5});
                       },
                       "Cannot configure tunnel interface (family=23). Error=5"},
        PrepareFailure{"Ipv6AddressRefused",
                       [](Rig& t) {
                         // As above: the IPv4 address is accepted and the IPv6 one refused.
                         t.stack.FailNext(NetworkCall::kCreateUnicastAddress, {0, 87});
                       },
                       "Cannot configure tunnel address (family=23). Error=87"},
        PrepareFailure{"Ipv6Uninspectable",
                       [](Rig& t) {
                         // The IPv4 read, then the IPv6 inspection.
                         t.stack.FailNext(NetworkCall::kReadIpInterfaceEntry, {0, 5});
                       },
                       "Cannot inspect tunnel IPv6 support. Error=5"},
        PrepareFailure{"StaleRoutesUnremovable",
                       [](Rig& t) { t.stack.FailAlways(NetworkCall::kReadRouteTable, 5); },
                       "Windows VPN route/DNS cleanup failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsNetworkTest, AdapterCreationIsRetriedWhileTransientForFiveSeconds) {
  // Two transient errors, then success on the third try, with a sleep of 100 ms after each
  // failure.
  tun.createErrors = {170, 1237};
  Prepared();
  EXPECT_EQ(tun.creates, 3);
  EXPECT_EQ(clock.Slept(), 200ms);

  // A second rig has its own clock, so its sleep starts from zero.
  Rig other;
  other.tun.createErrors.assign(100, 1167);
  EXPECT_FALSE(other.Network().PrepareAdapter());
  EXPECT_EQ(other.clock.Slept(), 5000ms);
  // Tries at 0, 100, ..., 5000 ms make 51.
  EXPECT_EQ(other.tun.creates, 51);
}

TEST_F(WindowsNetworkTest, WithoutAnIpv6StackTheTunnelRunsIpv4Only) {
  // Both codes have to be read as "no IPv6 here" and not as a failure.
  for (const os::WinError missing : {os::kErrorNotFound, os::kErrorFileNotFound}) {
    Rig t;
    // With the entry gone the fake reports the first code by itself. The second code is forced
    // below on the second read, after the IPv4 one.
    t.stack.ipInterfaces.erase({os::kFamilyIpv6, kTunnel});
    t.stack.AddDefaultRoute(kEthernet, "192.168.1.1", 0);
    if (missing == os::kErrorFileNotFound) {
      t.stack.FailNext(NetworkCall::kReadIpInterfaceEntry, {0, missing});
    }
    WindowsNetwork& net = t.Prepared();
    EXPECT_FALSE(net.Ipv6Enabled());
    EXPECT_EQ(t.stack.addresses.size(), 1u);
    EXPECT_THAT(t.Log(), HasSubstr("IPv6 is disabled on the tunnel; using IPv4 only\r\n"));
    ASSERT_TRUE(net.SelectPhysicalInterface());
    ASSERT_TRUE(net.ApplyRoutes());
    // The two IPv4 halves; no IPv6 route is tried.
    EXPECT_EQ(t.RoutesOn(kTunnel).size(), 2u);
  }
}

// ---- interface state and counters ----

TEST_F(WindowsNetworkTest, PresentAndUpFollowTheTunnelEntry) {
  // The stack already lists the tunnel interface, but the manager knows no adapter until Prepare
  // has run.
  EXPECT_FALSE(Network().AdapterPresent());
  EXPECT_FALSE(Network().AdapterUp());
  Prepared();
  EXPECT_TRUE(network->AdapterPresent());
  EXPECT_TRUE(network->AdapterUp());
  // Being present needs just a readable entry, while being up also depends on operStatus. None of
  // these three values counts as up.
  for (const std::uint32_t status : {2u, 5u, 7u}) {
    stack.interfaces[kTunnel].operStatus = status;
    EXPECT_TRUE(network->AdapterPresent());
    EXPECT_FALSE(network->AdapterUp());
  }
  stack.interfaces.erase(kTunnel);
  EXPECT_FALSE(network->AdapterPresent());
  EXPECT_FALSE(network->AdapterUp());
}

TEST_F(WindowsNetworkTest, TrafficCountsFromTheBaselineAndRestartsWhenCountersGoBack) {
  stack.AddDefaultRoute(kEthernet, "192.168.1.1", 0);
  // Without an adapter the counters are zero and no error is raised.
  EXPECT_EQ(Network().TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  Prepared();
  auto& counters = stack.interfaces[kTunnel];
  counters.inOctets = 1000;
  counters.outOctets = 400;
  // Before the first start: the interface's totals.
  EXPECT_EQ(network->TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{1000, 400}));
  // Selecting the physical interface also takes the baseline, here 1000 in and 400 out.
  ASSERT_TRUE(network->SelectPhysicalInterface());
  counters.inOctets = 1500;
  counters.outOctets = 700;
  // 1500 - 1000 = 500 in and 700 - 400 = 300 out.
  EXPECT_EQ(network->TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{500, 300}));
  // Re-created interface: counters restarted below the baselines.
  counters.inOctets = 80;
  counters.outOctets = 900;
  // Each direction is judged alone. 80 is below the baseline of 1000, so the incoming count starts
  // again from zero, while outgoing stays 900 - 400 = 500.
  EXPECT_EQ(network->TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{80, 500}));
  counters.inOctets = 100;
  // The restarted baseline is kept between calls: 100 is counted from zero.
  EXPECT_EQ(network->TrafficSinceBaseline().first, 100u);
  stack.interfaces.erase(kTunnel);
  EXPECT_EQ(network->TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// ---- physical interface ----

struct DefaultRoute {
  std::uint64_t luid;
  std::uint32_t metric;
  // Zero makes a real default route; a case sets another length to make a row that must be passed
  // over.
  std::uint8_t prefixLength = 0;
};

struct SelectCase {
  const char* name;
  std::vector<DefaultRoute> routes;
  // May be null when the routes alone make the case.
  std::function<void(os::fake::FakeNetworkStack&)> arrange;
  std::uint64_t chosen;  // 0: fails with "No active physical IPv4 Internet interface"
};

void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.name;
}

class SelectTest : public WindowsNetworkTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, PicksTheCheapestUsableDefaultRoute) {
  const SelectCase& c = GetParam();
  stack.AddInterface(kLoopback, u"Loopback", 0, false, os::kInterfaceTypeSoftwareLoopback);
  int n = 0;
  for (const auto& route : c.routes) {
    stack.AddDefaultRoute(route.luid, "10.0.0." + std::to_string(++n), route.metric);
    stack.routes.back().prefixLength = route.prefixLength;
  }
  // Runs before Prepare and so must not break the tunnel's own entries.
  if (c.arrange) c.arrange(stack);
  WindowsNetwork& net = Prepared();
  net.SetServerAddresses({"203.0.113.9"});
  if (c.chosen == 0) {
    EXPECT_FALSE(net.SelectPhysicalInterface());
    EXPECT_EQ(net.LastError(), "No active physical IPv4 Internet interface");
    return;
  }
  ASSERT_TRUE(net.SelectPhysicalInterface()) << net.LastError();
  EXPECT_EQ(net.PhysicalLuid(), c.chosen);
  // The stack keeps aliases in UTF-16 and the manager reports them in UTF-8.
  EXPECT_EQ(net.PhysicalAlias(), ToUtf8(stack.aliases.at(c.chosen)));
  EXPECT_EQ(net.LastError(), "");
}

// The cost is the route metric plus the interface metric. In RouteMetricCounts Ethernet costs 20 +
// 25 = 45 and Wi-Fi 0 + 35 = 35, so Wi-Fi wins. In TieKeepsTheEarlierRow both cost 35 and the
// first row is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTest,
    ::testing::Values(
        SelectCase{"EthernetBeatsWifi", {{kWifi, 0}, {kEthernet, 0}}, nullptr, kEthernet},
        SelectCase{"RouteMetricCounts", {{kEthernet, 20}, {kWifi, 0}}, nullptr, kWifi},
        SelectCase{"TieKeepsTheEarlierRow", {{kWifi, 0}, {kEthernet, 10}}, nullptr, kWifi},
        SelectCase{"DownIsNeverChosen",
                   {{kEthernet, 0}, {kWifi, 0}},
                   [](auto& s) { s.interfaces[kEthernet].operStatus = 2; },
                   kWifi},
        SelectCase{"LoopbackIsNeverChosen", {{kLoopback, 0}, {kWifi, 0}}, nullptr, kWifi},
        SelectCase{"TunnelIsNeverChosen", {{kTunnel, 0}, {kWifi, 0}}, nullptr, kWifi},
        SelectCase{"OnlyDefaultRoutes", {{kEthernet, 0, 8}, {kWifi, 0}}, nullptr, kWifi},
        SelectCase{"NeedsAnIpv4Stack",
                   {{kEthernet, 0}, {kWifi, 0}},
                   [](auto& s) {
                     // The link itself stays up; just its IPv4 settings are gone, and that is
                     // enough to rule it out.
                     s.ipInterfaces.erase({os::kFamilyIpv4, kEthernet});
                   },
                   kWifi},
        SelectCase{"NeedsAReadableEntry",
                   {{kEthernet, 0}, {kWifi, 0}},
                   [](auto& s) { s.interfaces.erase(kEthernet); },
                   kWifi},
        SelectCase{"NoIpv4DefaultRoute", {}, nullptr, 0},
        SelectCase{
            "OnlyUnusableRoutes", {{kLoopback, 0}, {kTunnel, 0}, {kEthernet, 0, 1}}, nullptr, 0},
        SelectCase{
            "AliasUnreadable", {{kEthernet, 0}}, [](auto& s) { s.aliases.erase(kEthernet); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsNetworkTest, SelectNeedsTheAdapterAndTheTable) {
  EXPECT_FALSE(Network().SelectPhysicalInterface());
  EXPECT_EQ(Network().LastError(), "Windows adapter is unavailable");
  Prepared();
  // The error is queued after Prepare, because Prepare reads the route table too and would use it
  // up.
  stack.FailNext(NetworkCall::kReadRouteTable, {5});
  EXPECT_FALSE(network->SelectPhysicalInterface());
  EXPECT_EQ(network->LastError(), "Cannot read physical network routes");
}

// ---- routes ----

class RoutesTest : public WindowsNetworkTest {
 protected:
  // Both interfaces can reach the Internet. Ethernet is cheaper, 25 against 35, so bypass routes
  // are expected through 192.168.1.1.
  RoutesTest() {
    stack.AddDefaultRoute(kEthernet, "192.168.1.1", 0);
    stack.AddDefaultRoute(kWifi, "10.1.1.1", 0);
  }
  WindowsNetwork& Selected() {
    WindowsNetwork& net = Prepared();
    EXPECT_TRUE(net.SelectPhysicalInterface()) << net.LastError();
    return net;
  }
  // Leaves out rows of length 0, so the default routes added by the constructor do not appear in
  // the results.
  std::vector<os::IpAddress> Destinations(std::uint64_t luid) const {
    std::vector<os::IpAddress> out;
    for (const auto& row : RoutesOn(luid)) {
      if (row.prefixLength != 0) out.push_back(row.destination);
    }
    return out;
  }
};

TEST_F(RoutesTest, ApplyAddsBypassAndSplitRoutesAndDnsAndCleanupRemovesThem) {
  WindowsNetwork& net = Selected();
  net.SetServerAddresses(
      {"203.0.113.7", "vpn.example.com", "2001:db8::7", "203.0.113.7", "198.51.100.2"});
  ASSERT_TRUE(net.ApplyRoutes()) << net.LastError();
  EXPECT_EQ(net.LastError(), "");

  // Of five entries two remain: the host name and the IPv6 address get no bypass route, and the
  // repeated address gets one.
  EXPECT_THAT(Destinations(kEthernet), ElementsAre(V4("203.0.113.7"), V4("198.51.100.2")));
  ASSERT_EQ(net.BypassRoutes().size(), 2u);
  for (const auto& row : net.BypassRoutes()) {
    EXPECT_EQ(row.prefixLength, 32);
    EXPECT_EQ(row.nextHop, V4("192.168.1.1"));
    EXPECT_EQ(row.metric, 1u);
    EXPECT_EQ(row.protocol, os::kRouteProtocolNetMgmt);
    // Members the logic does not set keep the initialised row's values.
    EXPECT_EQ(row.validLifetime, 0xffffffffu);
  }
  // The order is that of creation, and the failure cases further down count on it.
  EXPECT_THAT(Destinations(kTunnel),
              ElementsAre(V4("0.0.0.0"), V4("128.0.0.0"), V6("::"), V6("8000::")));
  for (const auto& row : RoutesOn(kTunnel)) {
    EXPECT_EQ(row.prefixLength, 1);
    EXPECT_EQ(row.nextHop, (os::IpAddress{row.destination.family, {}}));
    EXPECT_EQ(row.metric, 1u);
  }
  EXPECT_EQ(stack.dnsServers.at(kTunnel), u"1.1.1.1,8.8.8.8");
  // The stack offers its own DNS call here, so no command may be run.
  EXPECT_TRUE(commands.runs.empty());

  ASSERT_TRUE(net.Cleanup());
  EXPECT_TRUE(Destinations(kEthernet).empty());
  EXPECT_TRUE(Destinations(kTunnel).empty());
  EXPECT_TRUE(net.BypassRoutes().empty());
  EXPECT_TRUE(net.TunnelRoutes().empty());
  EXPECT_EQ(stack.dnsServers.at(kTunnel), u"");
  EXPECT_TRUE(commands.runs.empty());
  // The default routes of the physical interfaces stay.
  EXPECT_EQ(stack.routes.size(), 2u);
}

TEST_F(RoutesTest, AHandMadeBypassRouteIsLeftInPlace) {
  WindowsNetwork& net = Selected();
  // The same destination, length, interface and gateway as the manager's own route would have, so
  // creating that one meets an existing row.
  os::RouteRow own = stack.NewRouteRow();
  own.interfaceLuid = kEthernet;
  own.destination = V4("203.0.113.7");
  own.prefixLength = 32;
  own.nextHop = V4("192.168.1.1");
  stack.routes.push_back(own);
  net.SetServerAddresses({"203.0.113.7"});
  ASSERT_TRUE(net.ApplyRoutes());
  // An existing route counts as success but is not taken over. That is why Cleanup leaves it
  // alone.
  EXPECT_TRUE(net.BypassRoutes().empty());
  ASSERT_TRUE(net.Cleanup());
  EXPECT_THAT(Destinations(kEthernet), ElementsAre(V4("203.0.113.7")));
}

TEST_F(RoutesTest, NoBypassRoutesWithoutServersOrPhysicalInterface) {
  WindowsNetwork& net = Prepared();
  net.SetServerAddresses({"203.0.113.7"});
  ASSERT_TRUE(net.ApplyRoutes());  // no interface chosen yet
  EXPECT_TRUE(Destinations(kEthernet).empty());
  // The split routes do not depend on the physical interface: two halves for each address family.
  EXPECT_EQ(Destinations(kTunnel).size(), 4u);
}

// ---- the record of bypass routes ----

class BypassRecordTest : public RoutesTest {
 protected:
  std::filesystem::path RecordPath() const {
    return temp.Path() / "tovi-connect" / "bypass_routes_undo.json";
  }
  std::string RecordText() const {
    std::ifstream in(RecordPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The state of the machine after the run was killed: its routes and its record stay, nothing
  // of the run's own clean-up happens.
  void KillTheRun() {
    // The manager's destructor removes its routes and its record, so both are copied first and put
    // back after the reset.
    const std::vector<os::RouteRow> routes = stack.routes;
    const std::string record = RecordText();
    network.reset();
    stack.routes = routes;
    std::ofstream(RecordPath(), std::ios::binary) << record;
  }
  // Differs from a route of the manager's by who made it, not by where it leads.
  void AddHandMadeRoute(std::string_view destination) {
    os::RouteRow own = stack.NewRouteRow();
    own.interfaceLuid = kEthernet;
    own.destination = V4(destination);
    own.prefixLength = 32;
    own.nextHop = V4("192.168.1.1");
    stack.routes.push_back(own);
  }
};

TEST_F(BypassRecordTest, AKilledRunsBypassRoutesGoWithTheNextPrepareAndSomeoneElsesStay) {
  AddHandMadeRoute("198.51.100.2");
  WindowsNetwork& net = Selected();
  net.SetServerAddresses({"203.0.113.7", "198.51.100.2", "203.0.113.7"});
  ASSERT_TRUE(net.ApplyRoutes()) << net.LastError();
  // Of the two distinct servers one already has a hand-made route, so the manager owns just the
  // other.
  ASSERT_EQ(net.BypassRoutes().size(), 1u);
  // Exactly the route the run made, as it was handed to the stack.
  EXPECT_EQ(BypassRouteRecord(files).Read(), net.BypassRoutes());

  KillTheRun();
  // Checks that the simulated kill left both routes, so that the removal below is the work of the
  // new run.
  ASSERT_THAT(Destinations(kEthernet), ElementsAre(V4("198.51.100.2"), V4("203.0.113.7")));
  Prepared();
  EXPECT_THAT(Destinations(kEthernet), ElementsAre(V4("198.51.100.2")));
  EXPECT_TRUE(Destinations(kTunnel).empty());
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
}

TEST_F(BypassRecordTest, TheRecordFollowsTheSessionAndGoesWithTheCleanup) {
  WindowsNetwork& net = Selected();
  // Selecting an interface writes no record; it appears when routes are applied.
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  net.SetServerAddresses({"203.0.113.7", "198.51.100.2"});
  ASSERT_TRUE(net.ApplyRoutes());
  EXPECT_EQ(BypassRouteRecord(files).Read(), net.BypassRoutes());
  ASSERT_TRUE(net.Cleanup());
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  // A route that was refused is taken off the record again.
  stack.FailNext(NetworkCall::kCreateRoute, {0, 5});
  // The first bypass route is accepted and the second refused with 5. The failed start takes back
  // the first one too, so nothing is left to record.
  EXPECT_FALSE(net.ApplyRoutes());
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
}

TEST_F(BypassRecordTest, NoRouteIsMadeThatCannotBeRecorded) {
  WindowsNetwork& net = Selected();
  // Makes the write of the record fail while the route table keeps working.
  files.writeErrors[RecordPath()] = os::kErrorAccessDenied;
  net.SetServerAddresses({"203.0.113.7"});
  EXPECT_FALSE(net.ApplyRoutes());
  EXPECT_EQ(net.LastError(), "Cannot record VPN server bypass route. Error=5");
  // The record is written before the route is made. In the other order a kill between the two
  // steps would leave a route that no later run knows about.
  EXPECT_EQ(stack.Calls(NetworkCall::kCreateRoute), 0);
  EXPECT_TRUE(Destinations(kEthernet).empty());
  EXPECT_TRUE(Destinations(kTunnel).empty());
}

TEST_F(BypassRecordTest, ARecordThatCannotBeReadWholeRemovesNothingAndIsDropped) {
  AddHandMadeRoute("203.0.113.7");
  // Records the whole table, the hand-made route included, so the file names real routes that a
  // deletion could hit.
  ASSERT_EQ(BypassRouteRecord(files).Write(stack.routes), os::kErrorSuccess);
  std::string valid = RecordText();
  // The cut below relies on this ending: it drops the two closing characters, adds a row and
  // closes the text again.
  ASSERT_EQ(valid.substr(valid.size() - 2), "]}");
  // Still well-formed JSON, but the last row lacks most of its members. The rows before it are
  // complete, and they must not be acted on either.
  const std::string oneBadRow = valid.substr(0, valid.size() - 2) + R"(,{"metric":1}]})";
  for (const std::string& text :
       {std::string("not json"), oneBadRow, std::string(R"({"routes":7})")}) {
    SCOPED_TRACE(text);
    std::ofstream(RecordPath(), std::ios::binary) << text;
    network.reset();
    Prepared();
    // The two default routes and the hand-made one.
    EXPECT_EQ(stack.routes.size(), 3u);
    EXPECT_EQ(stack.Calls(NetworkCall::kDeleteRoute), 0);
    EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  }
}

struct ApplyFailure {
  const char* name;
  std::function<void(os::fake::FakeNetworkStack&)> arrange;
  std::string error;
};

void PrintTo(const ApplyFailure& c, std::ostream* os) {
  *os << c.name;
}

class ApplyFailureTest : public RoutesTest, public ::testing::WithParamInterface<ApplyFailure> {};

// A failed start is undone as a whole. LastError must still tell the cause, even where the
// clean-up fails as well, as in DnsAndItsCleanup.
TEST_P(ApplyFailureTest, RemovesWhatItAddedAndKeepsTheFirstText) {
  WindowsNetwork& net = Selected();
  // With two servers the routes are created in a fixed order: calls 1 and 2 are bypass routes, 3
  // and 4 the IPv4 halves, 5 and 6 the IPv6 halves.
  net.SetServerAddresses({"203.0.113.7", "198.51.100.2"});
  // Called after the selection, so the queued errors meet ApplyRoutes and not Prepare.
  GetParam().arrange(stack);
  EXPECT_FALSE(net.ApplyRoutes());
  EXPECT_EQ(net.LastError(), GetParam().error);
  EXPECT_TRUE(Destinations(kEthernet).empty());
  EXPECT_TRUE(Destinations(kTunnel).empty());
  EXPECT_TRUE(net.BypassRoutes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyFailureTest,
    ::testing::Values(
        ApplyFailure{"SecondBypassRoute",
                     [](auto& s) {
                       // The first server's route exists by the time the second is refused, so
                       // there is something to take back.
                       s.FailNext(NetworkCall::kCreateRoute, {0, 5});
                     },
                     "Cannot add VPN server bypass route. Error=5"},
        ApplyFailure{"BypassRouteNeverAccepted",
                     [](auto& s) { s.FailAlways(NetworkCall::kCreateRoute, 1237); },
                     "Cannot add VPN server bypass route. Error=1237"},
        ApplyFailure{"Ipv6SplitRoute",
                     [](auto& s) {
                       // Four calls pass and the fifth, the first IPv6 half, is refused.
                       s.FailNext(NetworkCall::kCreateRoute, {0, 0, 0, 0, 87});
                     },
                     "Cannot add tunnel route. Error=87"},
        ApplyFailure{"Dns", [](auto& s) { s.FailNext(NetworkCall::kSetInterfaceDnsServers, {5}); },
                     "Cannot configure tunnel DNS. Error=5"},
        ApplyFailure{"DnsAndItsCleanup",
                     [](auto& s) { s.FailAlways(NetworkCall::kSetInterfaceDnsServers, 5); },
                     "Cannot configure tunnel DNS. Error=5"},
        ApplyFailure{"DnsInterface", [](auto& s) { s.FailNext(NetworkCall::kLuidToGuid, {50}); },
                     "Cannot find tunnel DNS interface. Error=50"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutesTest, CleanupWithRoutesAlreadyGoneSucceeds) {
  WindowsNetwork& net = Selected();
  ASSERT_TRUE(net.ApplyRoutes());
  stack.FailAlways(NetworkCall::kDeleteRoute, os::kErrorNotFound);
  EXPECT_TRUE(net.Cleanup());
  // One call for each split route. "Not found" means the work is already done, so it is not tried
  // again.
  EXPECT_EQ(stack.Calls(NetworkCall::kDeleteRoute), 4);
}

TEST_F(RoutesTest, AFailedDeletionFailsTheCleanupButTheScanGoesOn) {
  WindowsNetwork& net = Selected();
  ASSERT_TRUE(net.ApplyRoutes());
  // Hits the first deletion; the other three split routes are still removed, which leaves one.
  stack.FailNext(NetworkCall::kDeleteRoute, {5});
  EXPECT_FALSE(net.Cleanup());
  EXPECT_EQ(net.LastError(), "Windows VPN route/DNS cleanup failed");
  EXPECT_EQ(Destinations(kTunnel).size(), 1u);
  // Repeating the clean-up finishes the work.
  EXPECT_TRUE(net.Cleanup());
  EXPECT_TRUE(Destinations(kTunnel).empty());
  // A successful clean-up does not clear the text of the earlier failure.
  EXPECT_EQ(net.LastError(), "Windows VPN route/DNS cleanup failed");
}

TEST_F(RoutesTest, CleanupFailsWhenTheTableOrTheDnsCannotBeReached) {
  WindowsNetwork& net = Selected();
  // Each queued error is used up by one clean-up: first the route table, then DNS. The third call
  // meets neither and succeeds.
  stack.FailNext(NetworkCall::kReadRouteTable, {5});
  EXPECT_FALSE(net.Cleanup());
  stack.FailNext(NetworkCall::kSetInterfaceDnsServers, {5});
  EXPECT_FALSE(net.Cleanup());
  EXPECT_TRUE(net.Cleanup());
  // Before the adapter exists there is nothing to clean.
  Rig fresh;
  // The table cannot be read at all, yet Cleanup succeeds, because without an adapter it returns
  // before touching it.
  fresh.stack.FailAlways(NetworkCall::kReadRouteTable, 5);
  EXPECT_TRUE(fresh.Network().Cleanup());
}

TEST_F(RoutesTest, TheDestructorCleansUpClosesTheAdapterAndUnloadsTheLibrary) {
  WindowsNetwork& net = Selected();
  net.SetServerAddresses({"203.0.113.7"});
  ASSERT_TRUE(net.ApplyRoutes());
  // Dropping the manager without calling Cleanup must leave the same state, and then close the
  // adapter and unload the library.
  network.reset();
  EXPECT_TRUE(Destinations(kEthernet).empty());
  EXPECT_TRUE(Destinations(kTunnel).empty());
  EXPECT_EQ(tun.closes, 1);
  EXPECT_TRUE(tun.unloaded);
}

// ---- DNS through the network shell ----

class NetshTest : public RoutesTest {
 protected:
  // With the stack's DNS call unavailable the manager falls back to running netsh.
  NetshTest() { stack.dnsAvailable = false; }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& run : commands.runs) out.push_back(ToUtf8(run.commandLine));
    return out;
  }
  // Builds the expected command line. The program path is quoted, as a folder name may contain
  // spaces.
  std::string Netsh(std::string_view arguments) const {
    return "\"" + PathToUtf8(commands.systemFolder / "netsh.exe") + "\" " + std::string(arguments);
  }
};

TEST_F(NetshTest, OnRunsTwoCommandsAndOffRunsOne) {
  WindowsNetwork& net = Selected();
  // Forgets the runs made while the adapter was prepared, so the checks below see this call's
  // commands alone.
  commands.runs.clear();
  ASSERT_TRUE(net.SetTunnelDns(true));
  // The interface is named by its index, looked up from the LUID, and not by its alias. The first
  // command replaces the server list and the second adds the other server at position 2.
  EXPECT_THAT(Commands(),
              ElementsAre(Netsh("interface ipv4 set dnsservers name=1 source=static "
                                "address=1.1.1.1 register=none validate=no"),
                          Netsh("interface ipv4 add dnsservers name=1 address=8.8.8.8 index=2 "
                                "validate=no")));
  EXPECT_EQ(commands.runs[0].application, commands.systemFolder / "netsh.exe");
  EXPECT_EQ(commands.runs[0].limit, 10000ms);
  commands.runs.clear();
  ASSERT_TRUE(net.SetTunnelDns(false));
  // Setting the static list to none clears both servers, so one command is enough.
  EXPECT_THAT(Commands(), ElementsAre(Netsh("interface ipv4 set dnsservers name=1 source=static "
                                            "address=none register=none validate=no")));
  EXPECT_EQ(stack.Calls(NetworkCall::kSetInterfaceDnsServers), 0);
}

// A run that started without error, did not hang and whose exit code could be read.
os::fake::ScriptedRun Exit(std::uint32_t code) {
  return {0, {false, true, code}};
}

struct NetshCase {
  const char* name;
  // One entry for each run of a command, in order.
  std::vector<os::fake::ScriptedRun> script;
  std::string error;
  int runs;
  std::chrono::milliseconds slept;
};

void PrintTo(const NetshCase& c, std::ostream* os) {
  *os << c.name;
}

class NetshFailureTest : public NetshTest, public ::testing::WithParamInterface<NetshCase> {};

TEST_P(NetshFailureTest, EndsWithTheResultCode) {
  const NetshCase& c = GetParam();
  WindowsNetwork& net = Selected();
  commands.runs.clear();
  // Preparing the adapter may already have slept, so just the difference is compared.
  const auto before = clock.Slept();
  commands.script.assign(c.script.begin(), c.script.end());
  // A script is used up run by run. When the program is missing the same answer has to come back
  // on every retry, so it is also set as the reply after the script ends.
  if (!c.script.empty() && c.script.back().startError == os::kErrorFileNotFound) {
    commands.otherwise = c.script.back();
  }
  EXPECT_FALSE(net.SetTunnelDns(true));
  EXPECT_EQ(net.LastError(), c.error);
  EXPECT_EQ(static_cast<int>(commands.runs.size()), c.runs);
  EXPECT_EQ(clock.Slept() - before, c.slept);
}

// A transient exit code is retried like a transient start error. In the last case 170 costs one
// sleep of 100 ms, the repeated first command succeeds and the second ends with 87: three runs. A
// hang and an unreadable exit code both end as 1460 at once. A missing program is tried at 0, 100,
// ..., 3000 ms, which makes 31 runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetshFailureTest,
    ::testing::Values(NetshCase{"ExitOneIsNotRetried",
                                {Exit(1)},
                                "Cannot configure tunnel DNS (netsh). Error=1",
                                1,
                                0ms},
                      NetshCase{"SecondServerRefused",
                                {Exit(0), Exit(1)},
                                "Cannot configure tunnel DNS (netsh). Error=1",
                                2,
                                0ms},
                      NetshCase{"Hang",
                                {{0, {true, false, 0}}},
                                "Cannot configure tunnel DNS (netsh). Error=1460",
                                1,
                                0ms},
                      NetshCase{"ExitCodeUnreadable",
                                {{0, {false, false, 0}}},
                                "Cannot configure tunnel DNS (netsh). Error=1460",
                                1,
                                0ms},
                      NetshCase{"MissingIsRetriedForThreeSeconds",
                                {{os::kErrorFileNotFound, {}}},
                                "Cannot configure tunnel DNS (netsh). Error=2",
                                31,
                                3000ms},
                      NetshCase{"TransientExitThenSuccessThenRefused",
                                {Exit(170), Exit(0), Exit(87)},
                                "Cannot configure tunnel DNS (netsh). Error=87",
                                3,
                                100ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetshTest, AnUnknownInterfaceIndexOrSystemFolderFails) {
  WindowsNetwork& net = Selected();
  // Earlier steps may have looked up the index too, so the count is compared with this starting
  // value.
  const int lookups = stack.Calls(NetworkCall::kLuidToIndex);
  stack.FailNext(NetworkCall::kLuidToIndex, {1168});
  EXPECT_FALSE(net.SetTunnelDns(false));
  EXPECT_EQ(net.LastError(), "Cannot find tunnel DNS interface. Error=1168");
  EXPECT_EQ(stack.Calls(NetworkCall::kLuidToIndex), lookups + 1);  // not retried
  // The lookup of the system folder fails before any command can be built, and its code is passed
  // on in the text.
  commands.systemFolderError = 122;
  EXPECT_FALSE(net.SetTunnelDns(false));
  EXPECT_EQ(net.LastError(), "Cannot configure tunnel DNS (netsh). Error=122");
}

}  // namespace
}  // namespace tovi::service
