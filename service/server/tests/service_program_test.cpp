/*
 * Checks the install, uninstall and stop paths of ManageServiceInstallation against a scripted
 * service manager, so no real service is touched. Run passes the two option flags on, the code
 * under test calls the installer, and the tests compare the returned error code and the recorded
 * call order. The installer and the fake clock live as long as one test, so a second Run carries
 * on with the states and slept time the first one left. The last test goes through
 * ServiceProgramMain to check how arguments are refused.
 */
#include "service_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tovi/os/fake/fake_clock.h"

namespace tovi::service {
namespace {

using namespace std::chrono_literals;

// Records the calls; the service's states come from a script, the last one repeating.
class ScriptedInstaller final : public os::ServiceInstaller {
 public:
  os::WinError Connect() override { return Record("connect", connectError); }
  os::WinError Open(std::string_view name) override {
    EXPECT_EQ(name, "zuroririzad");
    // A missing service takes precedence: with exists false, openError is not looked at.
    return Record("open", exists ? openError : os::kErrorServiceDoesNotExist);
  }
  os::WinError QueryState(std::uint32_t& state) override {
    // The script must hold at least one state, since front() on an empty deque is undefined. With
    // {pending, stopped} the first query pops pending, and the second and later ones give stopped.
    state = states.front();
    if (states.size() > 1) states.pop_front();
    return Record("query", queryError);
  }
  os::WinError SendStop() override {
    // The stop control swaps the remaining script for the prepared one. With stopped left empty,
    // the service goes on reporting its old states.
    if (!stopped.empty()) states = stopped;
    return Record("stop", 0);
  }
  os::WinError Reconfigure(const os::ServiceDefinition& d) override {
    // Kept so that a test can look at the definition after Run; Create fills the same field, and
    // both return configError.
    definition = d;
    return Record("reconfigure", configError);
  }
  os::WinError Create(const os::ServiceDefinition& d) override {
    definition = d;
    return Record("create", configError);
  }
  os::WinError SetSecurity(std::u16string_view sddl) override {
    EXPECT_EQ(sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCRP;;;IU)");
    return Record("security", securityError);
  }
  os::WinError SetDescription(std::string_view text) override {
    EXPECT_EQ(text, "On-demand tovi-connect VPN engine, adapter, DNS and routes");
    return Record("description", descriptionError);
  }
  os::WinError SetFailureActions(const os::ServiceFailureActions& a) override {
    EXPECT_EQ(a.resetPeriodSeconds, 86400u);
    EXPECT_EQ(a.firstRestartMs, 15000u);
    EXPECT_EQ(a.secondRestartMs, 30000u);
    return Record("actions", 0);
  }
  os::WinError SetFailureActionsOnNonCrash(bool on) override {
    EXPECT_TRUE(on);
    return Record("flag", 0);
  }
  os::WinError Delete() override { return Record("delete", 0); }
  void CloseService() override { calls.push_back("close-service"); }
  void Close() override { calls.push_back("close"); }

  // Notes the call before handing back the result, so a call scripted to fail still appears in the
  // list.
  os::WinError Record(const char* call, os::WinError result) {
    calls.emplace_back(call);
    return result;
  }

  bool exists = true;
  os::WinError connectError = 0, openError = 0, queryError = 0, configError = 0, securityError = 0,
               descriptionError = 0;
  std::deque<std::uint32_t> states{os::kServiceStopped};
  std::deque<std::uint32_t> stopped;  // the states after the stop control
  std::vector<std::string> calls;
  os::ServiceDefinition definition;
};

using Calls = std::vector<std::string>;

class InstallationTest : public ::testing::Test {
 protected:
  std::uint32_t Run(bool install, bool uninstall) {
    return ManageServiceInstallation(install, uninstall,
                                     {installer_, os::SystemFileSystem(), clock_});
  }
  ScriptedInstaller installer_;
  os::fake::FakeClock clock_;
};

TEST_F(InstallationTest, StopAndUninstallWithoutTheServiceChangeNothing) {
  installer_.exists = false;
  EXPECT_EQ(Run(false, false), 0u);
  EXPECT_EQ(Run(false, true), 0u);
  // Both runs share one list, hence the sequence twice. No close-service is expected, because the
  // open failed and left no service to close.
  EXPECT_EQ(installer_.calls, (Calls{"connect", "open", "close", "connect", "open", "close"}));
}

TEST_F(InstallationTest, InstallCreatesAMissingService) {
  installer_.exists = false;
  EXPECT_EQ(Run(true, false), 0u);
  // The whole list is compared, so an added, dropped or reordered step fails here. The security,
  // description and failure settings need the service that create has just made.
  EXPECT_EQ(installer_.calls, (Calls{"connect", "open", "create", "security", "description",
                                     "actions", "flag", "close"}));
  EXPECT_EQ(installer_.definition.name, "zuroririzad");
  EXPECT_EQ(installer_.definition.program.filename().string(),
            std::string(kServiceProgramFileName));
}

TEST_F(InstallationTest, InstallStopsARunningServiceThenReconfiguresIt) {
  installer_.states = {os::kServiceRunning};
  installer_.stopped = {os::kServiceStopPending, os::kServiceStopPending, os::kServiceStopped};
  EXPECT_EQ(Run(true, false), 0u);
  EXPECT_EQ(installer_.calls,
            (Calls{"connect", "open", "query", "stop", "query", "query", "query", "reconfigure",
                   "security", "description", "actions", "flag", "close"}));
  // Three queries follow the stop (pending, pending, stopped) and the fake clock counts 300 ms,
  // which is 100 ms for each of them.
  EXPECT_EQ(clock_.Slept(), 300ms);
}

TEST_F(InstallationTest, StopPendingSendsNoControlAndWaits) {
  installer_.states = {os::kServiceStopPending, os::kServiceStopped};
  EXPECT_EQ(Run(false, true), 0u);
  EXPECT_EQ(installer_.calls,
            (Calls{"connect", "open", "query", "query", "delete", "close-service", "close"}));
}

TEST_F(InstallationTest, AServiceThatNeverStopsBlocksEveryOptionWith1460) {
  installer_.states = {os::kServiceRunning};
  // The single pending state repeats forever, so only the time limit can end the wait.
  installer_.stopped = {os::kServiceStopPending};
  EXPECT_EQ(Run(false, true), 1460u);
  EXPECT_EQ(std::count(installer_.calls.begin(), installer_.calls.end(), "delete"), 0);
  EXPECT_EQ(clock_.Slept(), 30000ms);
  // Cleared so that the count below covers the second run alone. That run starts with the service
  // already stop pending.
  installer_.calls.clear();
  EXPECT_EQ(Run(true, false), 1460u);
  EXPECT_EQ(std::count(installer_.calls.begin(), installer_.calls.end(), "reconfigure"), 0);
}

TEST_F(InstallationTest, FirstErrorWinsAndLaterInstallStepsStillRun) {
  // Two steps fail here: 1337 comes first and is returned, 5 is dropped, and the later flag step
  // is still expected once.
  installer_.securityError = 1337;
  installer_.descriptionError = 5;
  EXPECT_EQ(Run(true, false), 1337u);
  EXPECT_EQ(installer_.calls.back(), "close");
  EXPECT_EQ(std::count(installer_.calls.begin(), installer_.calls.end(), "flag"), 1);
  installer_.calls.clear();
  installer_.securityError = 0;
  // A failed reconfigure is different: the steps after it depend on it, so security must not be
  // called.
  installer_.configError = 1057;
  EXPECT_EQ(Run(true, false), 1057u);
  EXPECT_EQ(std::count(installer_.calls.begin(), installer_.calls.end(), "security"), 0);
}

TEST_F(InstallationTest, ManagerAndOpenErrorsAreReturned) {
  installer_.connectError = 5;
  EXPECT_EQ(Run(true, false), 5u);
  installer_.connectError = 0;
  // Unlike a service that does not exist, which counts as success for uninstall, another open
  // error has to reach the caller.
  installer_.openError = 5;
  EXPECT_EQ(Run(false, true), 5u);
}

TEST(ServiceProgramTest, AnyOtherSingleArgumentExitsWith87) {
  for (const char* option : {"--INSTALL", "--Stop", "install", "-h", ""}) {
    char program[] = "tovi_vpn_service";
    // argv needs writable characters, so the literal is copied into a string that outlives the
    // call.
    std::string text = option;
    char* argv[] = {program, text.data(), nullptr};
    EXPECT_EQ(ServiceProgramMain(2, argv, {}), 87) << option;
  }
}

}  // namespace
}  // namespace tovi::service
