// The channel client against the complete service program: the host's real bridge and pipe
// client, the machine's real pipe, and tovi_vpn_service on the fake network layer with its real
// engine and the stand-in proxy core, run as a child process the way systemd runs it. The
// service manager the pipe client asks when the pipe is missing is a fake that follows the
// child. This program carries the host's file name beside its copy of the service, so the
// service trusts it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "await_task.h"
#include "log_capture.h"
#include "service_process.h"
#include "services/v2ray_channel.h"
#include "services/vpn_channel_exception.h"
#include "services/vpn_lifecycle_lock.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/fake/fake_service_manager_client.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LogCapture;
using Code = VpnChannelErrorCode;

// One VLESS server given as an address, so that nothing is looked up.
constexpr char kClientConfig[] =
    R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
    R"({"address":"192.0.2.10","port":443,"users":[{"encryption":"none","id":"u"}]}]},)"
    R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}]})";
constexpr char kServerHost[] = "192.0.2.10";
constexpr char kUnavailable[] =
    "The keloconnect service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once, then retry.";
// The waits and time-outs at a tenth, for the case about a limit: isRunning gives up after
// 500 ms. The other cases keep the product's limits, which a loaded machine stays within.
constexpr TimeScale kScale{0.1};

const QStringList kApps{"C:/Program Files/Browser/browser.exe"};

// The private pipe folder, made once per process while it still has a single thread.
bool IsolatedPipeFolder(std::string& why) {
  static std::string failure;
  static const bool isolated = service::testing::IsolateServicePipeFolder(failure);
  why = failure;
  return isolated;
}

std::optional<VpnChannelException> FailureOf(QCoro::Task<void> task) {
  try {
    Await(std::move(task));
  } catch (const VpnChannelException& error) {
    return error;
  }
  return std::nullopt;
}

class V2RayChannelServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!IsolatedPipeFolder(why)) GTEST_SKIP() << why;
    services_.stateAt = [this](int) {
      return serviceRunning_ ? os::ServiceRunState::kRunning : os::ServiceRunState::kStopped;
    };
    host::RegisterVpnChannel(
        messenger_, window_,
        [this](const nlohmann::json& request, std::chrono::milliseconds limit) {
          const host::ServicePipeSystem system{.services = services_};
          return host::SendServiceRequest(request, limit, system);
        });
  }
  void TearDown() override {
    client_.reset();
    host::UnregisterVpnChannel();
    if (service_) {
      EXPECT_EQ(service_->Stop(), 0);
    }
  }

  // The service beside this program, its core behaving as `behaviour` asks.
  void StartService(const std::string& behaviour = {}) {
    service::testing::ServiceProcessOptions options;
    options.program = ExecutableDirectory() / "tovi_vpn_service";
    options.programData = dir_.Path();
    options.environment = {"TOVI_STAND_IN_XRAY=tun=skip" + behaviour};
    service_ = std::make_unique<service::testing::ServiceProcess>(std::move(options));
    std::string why;
    ASSERT_TRUE(service_->Start(why)) << why;
    serviceRunning_ = true;
  }
  void StopService() {
    EXPECT_EQ(service_->Stop(), 0);
    serviceRunning_ = false;
  }
  // A file of the service's runtime folder.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_.Path() / "tovi-connect" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  os::fake::TempDir dir_;
  os::fake::FakeServiceManagerClient services_;
  std::atomic<bool> serviceRunning_{false};
  std::unique_ptr<service::testing::ServiceProcess> service_;
  channel::ChannelMessenger messenger_;
  QObject window_;
  VpnLifecycleLock lock_;
  std::unique_ptr<V2RayChannel> client_ = std::make_unique<V2RayChannel>(messenger_, lock_);
};

TEST_F(V2RayChannelServiceProgramTest, EveryMethodsReplyReachesTheApp) {
  StartService();
  V2RayChannel& client = *client_;
  LogCapture log;

  EXPECT_FALSE(Await(client.getVpnRunning()));
  // The helper's own failure is a result, not an error.
  const HelperResult early = Await(client.runHelper(kServerHost));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.exitCode, 3);
  EXPECT_EQ(early.message, "VPN engine is not running");
  EXPECT_EQ(log.lines, QStringList());

  // The service's own error reply.
  const auto refused = FailureOf(client.startWinVPN("disallow", "not json", kApps));
  ASSERT_TRUE(refused);
  EXPECT_EQ(toString(refused->code()), toString(Code::engineStartFailed));
  EXPECT_EQ(refused->userMessage(), "The VPN engine could not be started. Please try again.");
  ASSERT_TRUE(refused->technical());
  EXPECT_TRUE(refused->technical()->startsWith("PlatformException(code=START_FAILED, details="))
      << refused->technical()->toStdString();

  log.lines.clear();
  Await(client.startVpnMethod("disallow", kClientConfig, kApps, kServerHost));
  EXPECT_TRUE(Await(client.isRunningWinVPN()));
  EXPECT_TRUE(Await(client.isWindowsTunnelReady()));
  const std::optional<QVariantMap> tunnel = Await(client.getWindowsTunnelState());
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->value("persistent"), QVariant(true));
  EXPECT_EQ(tunnel->value("serviceVersion"), QVariant(qlonglong(2)));
  // Read, not the zeros a failed read gives.
  const std::optional<V2RayChannel::TrafficStats> stats = Await(client.readTrafficStats());
  ASSERT_TRUE(stats) << "the service's counters could not be read";
  EXPECT_GE(stats->downloadBytes, 0);
  EXPECT_GE(stats->uploadBytes, 0);
  // The core's output, trimmed.
  const std::string output = ReadFile("xray_runtime_error.log");
  ASSERT_FALSE(QString::fromStdString(output).trimmed().isEmpty());
  EXPECT_EQ(Await(client.getXrayLastError()), QString::fromStdString(output).trimmed());
  // Only the start sequence's own lines: no reader failed.
  for (const QString& line : log.lines) {
    EXPECT_TRUE(line.contains("durationMs=")) << line.toStdString();
  }

  // Longer than the service takes: cut, it reaches the native log.
  const std::string longLine = "probe " + std::string(600, 'x');
  client._recordWindowsProbe(QString::fromStdString(longLine));
  client.recordWindowsConnectionTiming("stage=native_start attempt=1");
  Await(client.safeStopWindows());  // behind the probe lines on the one worker
  EXPECT_FALSE(Await(client.getVpnRunning()));
  const std::string native = ReadFile(std::string(kNativeLogFileName));
  EXPECT_NE(native.find(longLine.substr(0, 512)), std::string::npos);
  EXPECT_EQ(native.find(longLine.substr(0, 513)), std::string::npos);
  EXPECT_NE(native.find("Windows connection timing: stage=native_start attempt=1"),
            std::string::npos);
  EXPECT_EQ(services_.Queries(), 0);
}

// A quick call behind a slow start on the host's one worker times out in the application
// before it is sent; its late answer is dropped and the channel goes on. The core is held
// until the call has timed out, so the start outlasts the call's limit however slow the
// machine.
TEST_F(V2RayChannelServiceProgramTest, QuickCallBehindSlowStartTimesOut) {
  const std::filesystem::path hold = dir_.Path() / "core.hold";
  std::ofstream(hold).put('1');
  StartService(",hold=" + hold.string());
  V2RayChannel& client = *client_;
  auto start = client.startWinVPN("disallow", kClientConfig, kApps);
  V2RayChannel quick(messenger_, lock_, kScale);
  LogCapture log;
  EXPECT_FALSE(Await(quick.getVpnRunning()));
  EXPECT_EQ(log.lines, QStringList{"V2RayChannel non-fatal getVpnRunning error: "
                                   "code=VpnChannelErrorCode.timeout, technical=Native channel "
                                   "call timed out."});
  std::filesystem::remove(hold);
  Await(std::move(start));
  // Behind the abandoned call on the one worker, so its answer comes after the late one.
  EXPECT_TRUE(Await(client.getVpnRunning()));
  Await(client.safeStopWindows());
}

TEST_F(V2RayChannelServiceProgramTest, WithTheServiceStoppedOnlyAStartOrAStopStartsIt) {
  StartService();
  StopService();
  V2RayChannel& client = *client_;
  LogCapture log;

  EXPECT_FALSE(Await(client.getVpnRunning()));
  EXPECT_FALSE(Await(client.isRunningWinVPN()));
  EXPECT_EQ(services_.Starts(), 0);
  EXPECT_GE(services_.Queries(), 2);
  EXPECT_FALSE(service_->Running());

  // The host's local answers.
  // The host's own zeros, read as an answer (a failed read gives zeros too).
  const std::optional<V2RayChannel::TrafficStats> stats = Await(client.readTrafficStats());
  ASSERT_TRUE(stats) << "the host's local answer could not be read";
  EXPECT_EQ(stats->downloadBytes, 0);
  EXPECT_EQ(stats->uploadBytes, 0);
  const std::optional<QVariantMap> tunnel = Await(client.getWindowsTunnelState());
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->value("present"), QVariant(false));
  EXPECT_FALSE(Await(client.isWindowsTunnelReady()));
  EXPECT_EQ(Await(client.getXrayLastError()), "");
  client._recordWindowsProbe("probe while stopped");
  EXPECT_EQ(log.lines, QStringList());
  const auto helper = [&]() -> QCoro::Task<void> { (void)co_await client.runHelper(kServerHost); };
  const auto noHelper = FailureOf(helper());
  ASSERT_TRUE(noHelper);
  EXPECT_EQ(toString(noHelper->code()), toString(Code::serviceUnavailable));
  EXPECT_EQ(noHelper->userMessage(), kUnavailable);
  EXPECT_EQ(services_.Starts(), 0);

  // A start starts the service; here the manager does not know it.
  services_.startError = os::kErrorServiceDoesNotExist;
  const auto notInstalled = FailureOf(client.startWinVPN("disallow", kClientConfig, kApps));
  ASSERT_TRUE(notInstalled);
  EXPECT_EQ(toString(notInstalled->code()), toString(Code::serviceUnavailable));
  EXPECT_EQ(notInstalled->technical(),
            "PlatformException(code=SERVICE_UNAVAILABLE, details=zuroririzad service is "
            "unavailable. Windows error=1060 stage=start-service. Repair the Windows app "
            "installation if this persists.)");

  // A stop starts an installed service (its start-up cleans up what a killed one left); with
  // no service installed there is nothing to clean up, and the host answers it.
  services_.openError = os::kErrorServiceDoesNotExist;
  const int startsBefore = services_.Starts();
  log.lines.clear();
  Await(client.stopNoAnVPN());
  Await(client.safeStopWindows());
  EXPECT_EQ(services_.Starts(), startsBefore);
  EXPECT_FALSE(service_->Running());
  EXPECT_EQ(log.lines, QStringList());
}

}  // namespace
}  // namespace tovi::app
