/*
 * Runs VpnServiceMain on a second thread with a recording service host, scripted network and
 * engine, and a fake clock, while the pipe server and its clients are real. A test starts the
 * service, waits until running is reported, then sends a control, a request or a clock advance,
 * and checks the exit code and the order of status reports. The host's report list is shared by
 * both threads and guarded by its mutex. Settings such as prepareSucceeds_ and registerError must
 * be made before Start.
 */
#include "vpn_service_main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "scripted_session.h"
#include "test_client.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;

// Stands in for the service manager: it keeps the handler and the reports, and lets a test send
// controls as the manager would.
class RecordingHost final : public os::ServiceHost {
 public:
  os::WinError RunDispatcher(std::string_view, std::function<void()> main) override {
    main();
    return 0;
  }
  os::WinError RegisterHandler(std::string_view, os::ServiceControlHandler value) override {
    std::lock_guard lock(mutex);
    // Stored even when registerError makes the registration fail.
    handler = std::move(value);
    return registerError;
  }
  void ReportStatus(const os::ServiceStatusRecord& status) override {
    std::lock_guard lock(mutex);
    reports.push_back(status);
  }
  // Hands out a copy, so callers can walk the list without the lock while the service adds to it.
  std::vector<os::ServiceStatusRecord> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
  bool Reported(std::uint32_t state) {
    for (const auto& r : Reports()) {
      if (r.currentState == state) return true;
    }
    return false;
  }
  // Call it only once the handler is registered, which WaitForRunning ensures.
  std::uint32_t Control(std::uint32_t control) {
    os::ServiceControlHandler copy;
    {
      // The handler is copied under the lock but called outside it: a stop control reports stop
      // pending, which comes back into ReportStatus and would deadlock on this non-recursive
      // mutex.
      std::lock_guard lock(mutex);
      copy = handler;
    }
    return copy(control);
  }

  os::WinError registerError = 0;
  std::mutex mutex;
  os::ServiceControlHandler handler;
  std::vector<os::ServiceStatusRecord> reports;
};

class VpnServiceMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    name_ = "\\\\.\\pipe\\tovi_main_test_" + std::to_string(::GetCurrentProcessId());
    options_.pipe.name = os::PipeName(name_.begin(), name_.end());
#else
    ::setenv("TOVI_PROGRAMDATA", dir_.Path().c_str(), 1);
    name_ = (dir_.Path() / "run" / "pipe").string();
    options_.pipe.name = name_;
#endif
    options_.host = &host_;
    // The factory runs inside VpnServiceMain, so it reads prepareSucceeds_ as the test left it
    // just before Start.
    components_.makeNetwork = [this] {
      auto network = std::make_unique<testing::ScriptedNetwork>();
      network->prepareSucceeds = prepareSucceeds_;
      network->lastError = "Cannot create Wintun adapter. Error=5";
      return network;
    };
    components_.makeEngine = [] { return std::make_unique<testing::ScriptedEngine>(); };
  }

  // The destructor of a future from std::async waits for the thread, so the service must be told
  // to stop, or end by itself, before the future goes.
  std::future<std::uint32_t> Start() {
    return std::async(std::launch::async,
                      [this] { return VpnServiceMain(state_, components_, options_); });
  }
  std::string Log() {
    std::ifstream in(NativeLogDirectory() / kNativeLogFileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void WaitForRunning() {
    // Polls in real time, 500 turns of 10 ms, so about 5 s at most. The ASSERT below leaves only
    // this helper, not the calling test.
    for (int i = 0; i < 500 && !host_.Reported(os::kServiceRunning); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(host_.Reported(os::kServiceRunning));
  }

  os::fake::TempDir dir_;
  // Declared before state_, which is built with a reference to it and must be destroyed first.
  os::fake::FakeClock clock_;
  ServiceState state_{clock_};
  RecordingHost host_;
  ServiceMainOptions options_;
  ServiceComponents components_;
  std::string name_;
  bool prepareSucceeds_ = true;
};

TEST_F(VpnServiceMainTest, StartsServesAndStopsOnTheStopControl) {
  auto service = Start();
  WaitForRunning();
  const auto run = testing::RunTestClient(testing::ClientCopy::kTrusted, name_,
                                          R"({"method":"getXrayVersion"})");
  EXPECT_EQ(run.output, R"x({"ok":true,"result":"Bundled Xray (Windows service)"})x");
  EXPECT_EQ(host_.Control(os::kServiceControlStop), 0u);
  EXPECT_EQ(host_.Control(4), 0u);  // interrogate: answered, nothing changes
  ASSERT_EQ(service.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(service.get(), 0u);
  const auto reports = host_.Reports();
  // Also guards the loop below, which indexes the four expected rows by report number.
  ASSERT_EQ(reports.size(), 4u);
  const struct {
    // The rows are start pending, running, stop pending and stopped. Accepted controls are 5 only
    // while running, stop (1) together with shutdown (4). A single stop pending row means the
    // handler's report is not repeated by the teardown.
    std::uint32_t state, accepted, exitCode, checkPoint, waitHint;
  } expected[] = {{2, 0, 0, 1, 60000}, {4, 5, 0, 0, 5000}, {3, 0, 0, 1, 5000}, {1, 0, 0, 0, 5000}};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].serviceType, 16u);
    EXPECT_EQ(reports[i].currentState, expected[i].state) << i;
    EXPECT_EQ(reports[i].controlsAccepted, expected[i].accepted) << i;
    EXPECT_EQ(reports[i].win32ExitCode, expected[i].exitCode) << i;
    EXPECT_EQ(reports[i].checkPoint, expected[i].checkPoint) << i;
    EXPECT_EQ(reports[i].waitHint, expected[i].waitHint) << i;
  }
  EXPECT_NE(Log().find("zuroririzad v2 ready"), std::string::npos);
  EXPECT_FALSE(state_.HasEngine());
  EXPECT_FALSE(state_.HasNetwork());
}

TEST_F(VpnServiceMainTest, AdapterFailureEndsWith1066AndTheNetworkError) {
  prepareSucceeds_ = false;
  EXPECT_EQ(Start().get(), 1066u);
  const auto reports = host_.Reports();
  // PrepareAdapter fails before running is reported, so start pending is followed directly by
  // stopped.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].currentState, os::kServiceStartPending);
  EXPECT_EQ(reports[1].currentState, os::kServiceStopped);
  EXPECT_EQ(reports[1].win32ExitCode, 1066u);
  EXPECT_NE(Log().find("Cannot create Wintun adapter. Error=5"), std::string::npos);
}

TEST_F(VpnServiceMainTest, NoStatusIsReportedWhenTheHandlerCannotBeRegistered) {
  host_.registerError = 1063;
  EXPECT_EQ(Start().get(), 1063u);
  // Registration comes before the first report, so its failure leaves the list empty.
  EXPECT_TRUE(host_.Reports().empty());
}

TEST_F(VpnServiceMainTest, IdleServiceStopsItselfSixtySecondsAfterRunning) {
  auto service = Start();
  WaitForRunning();
  testing::RunTestClient(testing::ClientCopy::kTrusted, name_, R"({"method":"status"})");
  clock_.Advance(59s);
  // Real time for the service to notice the advanced clock; without it, the check that 59 s is too
  // short would prove nothing.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(service.wait_for(0s), std::future_status::timeout);
  // 59 s and 1 s make the 60 s limit.
  clock_.Advance(1s);
  ASSERT_EQ(service.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(service.get(), 0u);
  const auto reports = host_.Reports();
  // The two checks below count back from the end, so fewer than two reports would index out of
  // range.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].currentState, os::kServiceStopPending);
  EXPECT_EQ(reports.back().currentState, os::kServiceStopped);
}

}  // namespace
}  // namespace tovi::service
