// The physical network check with tovi_physical_network in network namespaces of the test's own,
// as root. Every link there is virtual (a veth), so the test names its uplink through
// TOVI_PHYSICAL_UPLINK; the program reads the namespace it runs in (`ip netns exec` moves it
// there and then becomes it), never the machine's own links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "await_task.h"
#include "log_capture.h"
#include "network_namespace.h"
#include "services/physical_network_check.h"

namespace tovi::app {
namespace {

using testing::Await;
using testing::LogCapture;

constexpr char kProgram[] = TOVI_PHYSICAL_NETWORK_PATH;
constexpr char kIp[] = "/usr/bin/ip";
constexpr char kUplinkVariable[] = "TOVI_PHYSICAL_UPLINK";

const QString kStatus = QStringLiteral("Internet watchdog: Windows physical adapter status: ");

class PhysicalNetworkNetnsTest : public ::testing::Test {
 protected:
  void TearDown() override { qunsetenv(kUplinkVariable); }

  static void nameUplink(const std::string& name) { qputenv(kUplinkVariable, name.c_str()); }

  // The check's answer in the namespace, with the status it logged.
  static bool check(const netns::NetworkNamespace& space, QString* status) {
    LogCapture log;
    const PhysicalNetworkCheck check(
        {QString::fromLatin1(kIp),
         {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(space.Name()),
          QString::fromLatin1(kProgram)}});
    const bool up = Await(check.hasWindowsPhysicalNetworkUp());
    *status = log.lines.value(0);
    return up;
  }
};

TEST_F(PhysicalNetworkNetnsTest, NamedUplinkDecidesByItsOperationalState) {
  const netns::NetworkNamespace space({{.net = 41, .metric = 0}});
  ASSERT_TRUE(space.Ok());
  const std::string uplink = space.Uplink(0);
  const std::string in = "ip -n " + space.Name() + " link set ";
  nameUplink(uplink);
  QString status;

  EXPECT_TRUE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("UP"));

  // The far end goes: the uplink is up but has no carrier.
  ASSERT_TRUE(netns::ShellSucceeds(in + uplink + "p down"));
  EXPECT_FALSE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("DOWN"));
  ASSERT_TRUE(netns::ShellSucceeds(in + uplink + "p up"));
  EXPECT_TRUE(check(space, &status));

  // The uplink itself set down.
  ASSERT_TRUE(netns::ShellSucceeds(in + uplink + " down"));
  EXPECT_FALSE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("DOWN"));
}

TEST_F(PhysicalNetworkNetnsTest, VirtualAndLoopbackLinksAreNoPhysicalNetwork) {
  QString status;
  // Loopback only, whatever the machine's own links are.
  const netns::NetworkNamespace bare({});
  ASSERT_TRUE(bare.Ok());
  EXPECT_FALSE(check(bare, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("DOWN"));

  // A veth that is up is virtual; so is an ifb link, which runs without a carrier state
  // (operationally "unknown", flags up and running).
  const netns::NetworkNamespace space({{.net = 42, .metric = 0}});
  ASSERT_TRUE(space.Ok());
  const std::string ifb = space.LinkName('x');
  ASSERT_TRUE(netns::ShellSucceeds("ip -n " + space.Name() + " link add " + ifb +
                                   " type ifb && ip -n " + space.Name() + " link set " + ifb +
                                   " up"));
  EXPECT_FALSE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("DOWN"));

  // Named as the uplink, it is up by its flags.
  nameUplink(ifb);
  EXPECT_TRUE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("UP"));

  // A named uplink that is not there is no network.
  nameUplink(space.LinkName('z'));
  EXPECT_FALSE(check(space, &status));
  EXPECT_EQ(status, kStatus + QStringLiteral("DOWN"));
}

}  // namespace
}  // namespace tovi::app
