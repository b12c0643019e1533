// The network seam's real layer of the platform the tests are built for (Linux, or Windows under
// Wine): what it can do without changing the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "tovi/os/command_runner.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/file_system.h"
#include "tovi/os/network_stack.h"
#include "tovi/os/tun_adapter.h"

namespace tovi::os {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  AddressFamily family;
  const char* text;
  bool valid;
  // The leading four bytes in network order, enough to tell the rows apart; rows that must fail
  // leave it empty.
  std::array<std::uint8_t, 4> head;
};

TEST(IpAddressTest, ParsesNumericAddressesOfTheFamilyOnly) {
  const ParseCase cases[] = {
      {kFamilyIpv4, "198.19.0.1", true, {198, 19, 0, 1}},
      {kFamilyIpv4, "0.0.0.0", true, {0, 0, 0, 0}},
      {kFamilyIpv6, "fdfe:dcba:9877::1", true, {0xfd, 0xfe, 0xdc, 0xba}},
      {kFamilyIpv6, "8000::", true, {0x80, 0, 0, 0}},
      {kFamilyIpv4, "2001:db8::1", false, {}},
      {kFamilyIpv4, "vpn.example.com", false, {}},
      {kFamilyIpv4, "1.2.3", false, {}},
      {kFamilyIpv4, "", false, {}},
      {kFamilyIpv6, "198.19.0.1", false, {}},
      {kFamilyUnspecified, "198.19.0.1", false, {}},
  };
  for (const ParseCase& c : cases) {
    IpAddress address;
    EXPECT_EQ(ParseIpAddress(c.family, c.text, address), c.valid) << c.text;
    // After a refused text the address holds nothing worth comparing.
    if (!c.valid) continue;
    EXPECT_EQ(address.family, c.family);
    // Only the head is compared, so for fdfe:dcba:9877::1 the bytes fd, fe, dc and ba are checked
    // and the other twelve are not.
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), address.bytes.begin())) << c.text;
  }
}

// The runner test starts this very program as its child; the variable tells the child what to be.
constexpr char kHelperVariable[] = "TOVI_RUNNER_HELPER";

// Changes this process's own environment, which a child started afterwards inherits. An empty role
// ends the effect: Windows removes the variable and Linux keeps it empty, and the helper check
// takes both as no role.
void SetHelper(const char* role) {
#ifdef _WIN32
  ::_putenv_s(kHelperVariable, role);
#else
  ::setenv(kHelperVariable, role, 1);
#endif
}

// Runs as a static initialiser, before main, so a child with a role exits here with code 3 and
// never reaches the tests. Without a role it yields false and the program goes on as usual.
const bool kIsHelper = [] {
  const char* role = std::getenv(kHelperVariable);
  if (!role || !*role) return false;
  if (std::string_view(role) == "hang") std::this_thread::sleep_for(60s);
  std::exit(3);
}();

// The quotes keep a path with spaces in one piece. Should the role not reach the child, the flag
// makes it list the tests instead of running them and starting children of its own.
std::u16string HelperCommandLine(const std::filesystem::path& self) {
  return u"\"" + self.u16string() + u"\" --gtest_list_tests";
}

TEST(CommandRunnerTest, ReportsExitCodesLimitsAndMissingPrograms) {
  std::filesystem::path self;
  ASSERT_EQ(SystemFileSystem().ExecutablePath(self), kErrorSuccess);
  CommandRunner& runner = SystemCommandRunner();

  CommandOutcome outcome;
  SetHelper("exit");
  const WinError exited = runner.Run(self, HelperCommandLine(self), 30s, outcome);
  // Cleared before the first assertion, since a failing ASSERT leaves the test and would leave the
  // role set for later children.
  SetHelper("");
  ASSERT_EQ(exited, kErrorSuccess);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_TRUE(outcome.exitCodeRead);
  // Listing the tests would end with 0, so 3 shows that the child took its role from the inherited
  // environment.
  EXPECT_EQ(outcome.exitCode, 3u);

#ifndef _WIN32
  // Under Wine a terminated child can keep the test's output open; the limit is proved here.
  const auto started = std::chrono::steady_clock::now();
  outcome = {};
  SetHelper("hang");
  const WinError hung = runner.Run(self, HelperCommandLine(self), 300ms, outcome);
  SetHelper("");
  ASSERT_EQ(hung, kErrorSuccess);
  EXPECT_TRUE(outcome.timedOut);
  // The child sleeps for 60 s, so returning in under 20 s shows that the 300 ms limit ended the
  // run and not the child itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
#endif

  fake::TempDir empty;
  // The folder was just made and holds nothing, so the program is sure to be missing.
  const std::filesystem::path missing = empty.Path() / "netsh.exe";
  EXPECT_EQ(runner.Run(missing, u"\"" + missing.u16string() + u"\" x", 1s, outcome),
            kErrorFileNotFound);

  std::filesystem::path folder;
  EXPECT_EQ(runner.SystemFolder(folder), kErrorSuccess);
  EXPECT_FALSE(folder.empty());
}

TEST(NetworkStackTest, ReadsTheRouteTableAndTheInterfacesOfItsRows) {
  NetworkStack& stack = SystemNetworkStack();
  std::vector<RouteRow> rows;
  ASSERT_EQ(stack.ReadRouteTable(kFamilyUnspecified, rows), kErrorSuccess);
  for (const RouteRow& row : rows) {
    EXPECT_TRUE(row.destination.family == kFamilyIpv4 || row.destination.family == kFamilyIpv6);
    InterfaceEntry entry;
    // The table is a snapshot, and a row whose interface cannot be read is passed over; the index
    // and alias checks hold for the remaining rows.
    if (stack.ReadInterfaceEntry(row.interfaceLuid, entry) != kErrorSuccess) continue;
    std::uint32_t index = 0;
    EXPECT_EQ(stack.LuidToIndex(row.interfaceLuid, index), kErrorSuccess);
    EXPECT_EQ(index, row.interfaceIndex);
    std::u16string alias;
    EXPECT_EQ(stack.LuidToAlias(row.interfaceLuid, alias), kErrorSuccess);
    EXPECT_FALSE(alias.empty());
  }
  InterfaceEntry none;
  // A LUID that no interface is expected to have must fail in both lookups.
  EXPECT_NE(stack.ReadInterfaceEntry(0x00ffffffffffffff, none), kErrorSuccess);
  std::u16string alias;
  EXPECT_NE(stack.LuidToAlias(0x00ffffffffffffff, alias), kErrorSuccess);
}

#ifdef _WIN32
TEST(TunDriverTest, ALibraryMissingFromTheFolderCannotBeLoaded) {
  fake::TempDir empty;
  std::unique_ptr<TunLibrary> library;
  EXPECT_EQ(SystemTunDriver().Load(empty.Path(), library), TunLoadResult::kCannotLoad);
  EXPECT_EQ(library, nullptr);
}
#endif

}  // namespace
}  // namespace tovi::os
