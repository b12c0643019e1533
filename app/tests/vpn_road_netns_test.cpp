// The whole road from a connect request to a running tunnel, as root, on this machine:
// VpnProvider → V2RayChannel → the host's real bridge and pipe client → the machine's pipe →
// tovi_vpn_service on the real network layer → its runtime rewrite → the stand-in proxy core →
// the TUN device → the core's relay → the probe endpoints in the "internet" namespace → curl bound
// to the tunnel address. The backend (servers, access status, registration, error reports) is a
// fake one in the "internet" namespace too; the tunnel DNS goes to a resolvconf stand-in in the
// test's folder, never to the machine's resolver; connectivity changes come from a stand-in
// NetworkManager on a private bus that this process uses as its system bus.
//
// This program carries the host's file name beside copies of the service and of the stand-in
// core, so the service trusts it. The whole process lives in the client namespace of one
// TestInternet made before any thread of the event loop exists: every socket of the application
// (backend, internet check) and every program it starts (curl, the physical network check) is
// in that namespace, as on a client machine. The service runs there too, one per test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_network_service.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "private_session_bus.h"
#include "providers/vpn_provider.h"
#include "providers/windows_tunnel_check.h"
#include "public_host_guard.h"
#include "scripted_identity_channel.h"
#include "service_process.h"
#include "services/apps_filter_settings.h"
#include "services/auth_service.h"
#include "services/physical_network_check.h"
#include "test_clock.h"
#include "test_internet.h"
#include "tovi/app/build_settings.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_channel.h"
#include "tovi/os/fake/fake_service_manager_client.h"
#include "tovi/os/fake/temp_dir.h"
#include "utils/json_value.h"
#include "utils/trust_bundle.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TestClock;
using testing::WaitUntil;
using State = VpnViewState;

constexpr char kPhysicalNetwork[] = TOVI_PHYSICAL_NETWORK_PATH;
constexpr char kStandInNetworkManager[] = TOVI_STAND_IN_NETWORK_MANAGER;
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kTunnel[] = "zuzavuzeroz0";
constexpr char kTunnelAddress[] = "198.19.0.1";
constexpr char kProbePath[] = "/generate_204";
constexpr char kServersPath[] = "/api/vpn/servers";
constexpr char kAccessPath[] = "/api/device/access-status";
constexpr char kRegisterPath[] = "/api/device/register";
constexpr char kReportPath[] = "/api/device/log-error";
constexpr char kTunnelDns[] = "nameserver 1.1.1.1\nnameserver 8.8.8.8\n";
constexpr char kUnavailable[] =
    "The keloconnect service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once, then retry.";
constexpr char kLocalNetwork[] =
    "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet connection and try "
    "again.";
constexpr std::int64_t kServerId = 7;
constexpr std::size_t kBackendIndex = netns::kProbeHosts.size();
constexpr uint kDisconnected = 20;
constexpr uint kConnectedGlobal = 70;

// The start, the stop and the channel at their real waits (the connect time is measured); the
// watchdog's periods and waits at a twentieth: a look every 750 ms, the reconnection's wait 3 s.
constexpr TimeScale kWatchdogScale{0.05};
constexpr auto kWatchdogPeriod = 750ms;

// Made in main, before the event loop: the process lives in its client namespace.
netns::TestInternet* gInternet = nullptr;

// Reports are limited per type for the whole process: every test moves the reporter's clock on.
std::shared_ptr<TestClock> ReporterClock() {
  static const auto clock = std::make_shared<TestClock>();
  clock->advance(1h);
  return clock;
}

std::string Url(std::size_t host, const std::string& path) {
  return gInternet->HostUrl(host) + path;
}

std::string Routes() {
  return gInternet->Client().Routes();
}

class VpnRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gInternet) return;
    bus_ = std::make_unique<testing::PrivateSessionBus>();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().toUtf8());
    networkManager_ = bus_->start(QString::fromUtf8(kStandInNetworkManager), {});
  }
  static void TearDownTestSuite() {
    networkManager_.reset();
    bus_.reset();
  }

  void SetUp() override {
    if (!gInternet) GTEST_SKIP() << "needs root, iproute2 and curl";
    ASSERT_TRUE(gInternet->Ok());
    // The machine as every test finds it.
    gInternet->PauseRelay(false);
    for (std::size_t host = 0; host <= kBackendIndex; ++host) Host(host).ClearRequests();
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      Host(host).SetReply("GET", kProbePath, {.status = 204, .body = ""});
      Host(host).SetReply("GET", "/direct", {.status = 200, .body = "ok"});
    }
    tools::InstallDemo(Backend());
    VpnServer server;
    server.id = kServerId;
    server.name = QStringLiteral("Road");
    server.host = QString::fromLatin1(netns::kServerAddress);
    server.port = netns::kServerPort;
    server.country = QStringLiteral("de");
    server.available = true;
    server.security = QStringLiteral("reality");
    // One profile: raw, no fragmenting.
    server.xhttpEnabled = false;
    server.allowFragmentFallback = false;
    Backend().SetReply(
        "GET", kServersPath,
        {.status = 200,
         .body = encodeJson(Json{{"servers", Json::array({server.toJson()})}}).toStdString()});
    server_ = std::make_shared<VpnServer>(server);

    resolvConf_ = (dir_.Path() / "resolv.conf.").string();
    resolvconfScript_ = dir_.Path() / "resolvconf";
    std::ofstream(resolvconfScript_)
        << "#!/bin/sh\ncase \"$1\" in\n  -a) cat > '" << resolvConf_ << "'\"$2\" ;;\n  -d) rm -f '"
        << resolvConf_ << "'\"$2\" ;;\n  *) exit 1 ;;\nesac\n";
    std::filesystem::permissions(resolvconfScript_, std::filesystem::perms::owner_all);

    services_.stateAt = [this](int) {
      return serviceRunning_ ? os::ServiceRunState::kRunning : os::ServiceRunState::kStopped;
    };
    // The service manager starts the service beside this program, as its unit would (on the
    // bridge's worker thread, which waits for the service's readiness as it would for the pipe).
    services_.onStart = [this] {
      managerStartedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
      std::string why;
      if (!RestartService(why)) ADD_FAILURE() << "the service manager's start: " << why;
    };
    host::RegisterVpnChannel(
        messenger_, window_,
        [this](const nlohmann::json& request, std::chrono::milliseconds limit) {
          const std::string method = request.value("method", "");
          if (method != "logConnectionProbe") {
            const std::lock_guard lock(sentMutex_);
            sent_.push_back(request);
          }
          const auto began = std::chrono::steady_clock::now();
          const host::ServicePipeSystem system{.services = services_};
          json reply = host::SendServiceRequest(request, limit, system);
          const std::lock_guard lock(sentMutex_);
          calls_.push_back({method, began, std::chrono::steady_clock::now()});
          return reply;
        });
  }

  void TearDown() override {
    if (!gInternet) return;
    provider_.reset();
    host::UnregisterVpnChannel();
    {
      const std::lock_guard lock(serviceMutex_);
      if (service_ && service_->Running()) {
        EXPECT_EQ(service_->Stop(), 0);
      }
      service_.reset();
    }
    ExpectNothingLeft("at the end");
  }

  tools::FakeBackend& Host(std::size_t index) { return gInternet->Host(index); }
  tools::FakeBackend& Backend() { return Host(kBackendIndex); }

  // The service beside this program, its core relaying to the internet and behaving as asked.
  void StartService(const std::string& behaviour = {}) {
    {
      const std::lock_guard lock(serviceMutex_);
      behaviour_ = behaviour;
    }
    std::string why;
    ASSERT_TRUE(RestartService(why)) << why;
  }

  // A new run of the service unless one runs; the core behaves as the last StartService asked.
  bool RestartService(std::string& why) {
    const std::lock_guard lock(serviceMutex_);
    if (service_ && service_->Running()) return true;
    service_.reset();
    service::testing::ServiceProcessOptions options;
    options.program = ExecutableDirectory() / "tovi_vpn_service";
    options.programData = dir_.Path();
    options.networkNamespace = gInternet->Client().Name();
    options.environment = {"TOVI_STAND_IN_XRAY=" + gInternet->RelayBehaviour() + behaviour_,
                           "TOVI_RESOLVCONF=" + resolvconfScript_.string(),
                           // No system bus: the DNS goes to the resolvconf above.
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
    service_ = std::make_unique<service::testing::ServiceProcess>(std::move(options));
    if (!service_->Start(why)) return false;
    serviceRunning_ = true;
    return true;
  }

  // The holder gone and the service stopped as its manager stops it: the next case starts
  // afresh.
  void EndRun() {
    provider_.reset();
    const std::lock_guard lock(serviceMutex_);
    if (service_) {
      EXPECT_EQ(service_->Stop(), 0);
    }
    service_.reset();
    serviceRunning_ = false;
  }

  // Kills the service as a crash would: its core dies with it, its routes and DNS stay. The
  // service manager then tells it stopped, or, when its unit restarts it, starting.
  void KillService(bool unitRestarts = false) {
    const std::lock_guard lock(serviceMutex_);
    ASSERT_TRUE(service_ && service_->Running());
    serviceRunning_ = unitRestarts;
    ASSERT_EQ(::kill(service_->Id(), SIGKILL), 0);
    EXPECT_EQ(service_->Wait(10s), 128 + SIGKILL);
  }

  // The proxy cores of this process's client namespace, by process id.
  static std::vector<pid_t> CorePids() {
    std::vector<pid_t> pids;
    const auto core = ExecutableDirectory() / "xray";
    std::error_code error;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == core &&
          std::filesystem::read_symlink(entry.path() / "ns" / "net", unreadable) == ours) {
        pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
      }
    }
    return pids;
  }

  // Probe processes (curl) started by this process and still there, zombies included.
  static int CurlChildren() {
    int found = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state, parent;
      if (!(stat >> pid >> name >> state >> parent)) continue;
      if (parent == self && name == "(curl)") ++found;
    }
    return found;
  }

  // CPU time of this process and of the service, in milliseconds.
  qint64 CpuMs() {
    const auto ticks = [](const std::string& pid) -> qint64 {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) return 0;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      qint64 user = 0, system = 0;
      // Fields 14 and 15 (utime, stime), counted from the state, field 3.
      for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoll(field);
        if (index == 15) system = std::stoll(field);
      }
      return user + system;
    };
    pid_t service = 0;
    {
      const std::lock_guard lock(serviceMutex_);
      if (service_) service = service_->Id();
    }
    const qint64 hz = ::sysconf(_SC_CLK_TCK);
    return (ticks("self") + (service ? ticks(std::to_string(service)) : 0)) * 1000 / hz;
  }

  std::string NativeLog() const {
    std::ifstream in(dir_.Path() / "tovi-connect" / std::string(kNativeLogFileName),
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  struct ProviderOptions {
    TimeScale watchdogScale = kWatchdogScale;
    // The client's look at the engine while connected, at its production period; zero: none.
    std::chrono::milliseconds liveness = kEngineLivenessPeriod;
  };

  void MakeProvider() { MakeProvider(ProviderOptions{}); }
  void MakeProvider(ProviderOptions options) {
    const QUrl base(QString::fromStdString(gInternet->HostUrl(kBackendIndex)));
    auto auth = std::make_shared<AuthService>(secure_, base, online_);
    auto api = std::make_shared<ApiService>(auth, online_);
    DeviceIdentityService identity(preferences_, identity_.channel);

    VpnProvider::Parts parts = testing::VpnTestParts(messenger_);
    parts.preferences = preferences_;
    parts.secureStore = secure_;
    parts.apiService = api;
    parts.clock = clock_;
    parts.internetCheck = std::make_unique<DirectInternetCheck>(
        DirectInternetCheck::Endpoints{QUrl(QString::fromStdString(Url(0, "/direct"))),
                                       QUrl(QString::fromStdString(Url(1, "/direct"))),
                                       QUrl(QString::fromStdString(Url(2, "/direct"))),
                                       // From the hosts file: no query leaves for a resolver.
                                       QStringLiteral("localhost")},
        DirectInternetCheck::platformConnectivity());
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.deviceUid = [identity]() mutable -> QCoro::Task<QString> {
      const DeviceIdentityResult device = co_await identity.getOrCreateDeviceUid();
      co_return device.deviceUid;
    };
    parts.deviceBootstrap =
        std::make_shared<DeviceBootstrapService>(preferences_, secure_, identity, api);
    parts.errorReporter = std::make_shared<ClientErrorReporter>(
        identity, secure_, [auth, this] { return std::make_unique<ApiService>(auth, online_); },
        ReporterClock());
    QStringList endpoints;
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      endpoints << QString::fromStdString(Url(host, kProbePath));
    }
    std::shared_ptr<V2RayChannel> channel = parts.channel;
    parts.tunnelCheck = std::make_shared<WindowsTunnelCheck>(
        channel,
        [reporter = parts.errorReporter](const QString& type, const QString& message) {
          reporter->report(type, message);
        },
        QString::fromLatin1(kCurl), endpoints);
    parts.watchdogScale = options.watchdogScale;
    parts.livenessPeriod = options.liveness;
    parts.physicalNetworkUp = [check =
                                   PhysicalNetworkCheck({QString::fromLatin1(kPhysicalNetwork), {}},
                                                        options.watchdogScale)] {
      return check.hasWindowsPhysicalNetworkUp();
    };
    provider_ = std::make_unique<VpnProvider>(std::move(parts));
    QObject::connect(provider_.get(), &VpnProvider::viewStateChanged,
                     [this] { states_.push_back(provider_->viewState()); });
  }

  QCoro::Task<void> Start() { return provider_->startVpn(std::nullopt, server_); }
  void Connect() {
    Await(Start());
    ASSERT_EQ(provider_->viewState(), State::connected) << provider_->errorText().toStdString();
  }

  // The methods that reached the service side (the probe lines left out).
  QStringList Methods() {
    const std::lock_guard lock(sentMutex_);
    QStringList methods;
    for (const json& request : sent_) {
      methods << QString::fromStdString(request.value("method", ""));
    }
    return methods;
  }
  std::vector<json> Starts() {
    const std::lock_guard lock(sentMutex_);
    std::vector<json> starts;
    for (const json& request : sent_) {
      if (request.value("method", "") == "start") starts.push_back(request["args"]);
    }
    return starts;
  }

  std::vector<std::pair<std::string, std::string>> Reports(std::size_t expected) {
    WaitUntil([&] { return Backend().Requests("POST", kReportPath).size() >= expected; }, 5s);
    WaitUntil([] { return false; }, 150ms);
    std::vector<std::pair<std::string, std::string>> reports;
    for (const tools::RecordedRequest& request : Backend().Requests("POST", kReportPath)) {
      const json body = json::parse(request.body);
      reports.emplace_back(body.value("error_type", ""), body.value("message", ""));
    }
    return reports;
  }

  // Requests at the probe endpoints, and the addresses they came from.
  std::vector<std::string> ProbeSources() {
    std::vector<std::string> sources;
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      for (const auto& request : Host(host).Requests("GET", kProbePath)) {
        sources.push_back(request.peerAddress);
      }
    }
    return sources;
  }

  std::string TunnelDns() const {
    std::ifstream in(resolvConf_ + kTunnel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool DnsSet() const { return std::filesystem::exists(resolvConf_ + kTunnel); }
  std::string RuntimeFile(const std::string& name) const {
    std::ifstream in(dir_.Path() / "tovi-connect" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The proxy cores in this process's client namespace (other runs of this program have theirs).
  static int CoreProcesses() {
    int found = 0;
    const auto core = ExecutableDirectory() / "xray";
    std::error_code error;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == core &&
          std::filesystem::read_symlink(entry.path() / "ns" / "net", unreadable) == ours) {
        ++found;
      }
    }
    return found;
  }

  void ExpectSessionSet() {
    const std::string v4 = gInternet->Client().Ip("-4 route show");
    EXPECT_THAT(v4, HasSubstr(std::string(netns::kServerAddress) + " via " + netns::kUplinkGateway +
                              " dev " + gInternet->Uplink() + " proto static metric 1"));
    EXPECT_THAT(v4, HasSubstr(std::string("0.0.0.0/1 dev ") + kTunnel + " proto static"));
    EXPECT_THAT(v4, HasSubstr(std::string("128.0.0.0/1 dev ") + kTunnel + " proto static"));
    const std::string v6 = gInternet->Client().Ip("-6 route show");
    EXPECT_THAT(v6, HasSubstr(std::string("::/1 dev ") + kTunnel + " proto static"));
    EXPECT_THAT(v6, HasSubstr(std::string("8000::/1 dev ") + kTunnel + " proto static"));
    EXPECT_EQ(TunnelDns(), kTunnelDns);
    EXPECT_EQ(CoreProcesses(), 1);
  }

  // No split or bypass route in any table, no tunnel DNS, no runtime configuration or undo
  // record, no proxy core; the uplink's default route as it was.
  void ExpectNothingLeft(const std::string& when) {
    const std::string routes = Routes();
    const std::string everyTable = gInternet->Client().Ip("-4 route show table all") +
                                   gInternet->Client().Ip("-6 route show table all");
    EXPECT_THAT(everyTable, Not(HasSubstr(std::string("dev ") + kTunnel + " proto static")))
        << when;
    EXPECT_THAT(everyTable, Not(HasSubstr(netns::kServerAddress))) << when;
    EXPECT_FALSE(
        std::filesystem::exists(dir_.Path() / "tovi-connect" / std::string(kRuntimeConfigFileName)))
        << when;
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "tovi-connect" /
                                         std::string(kBypassRouteRecordFileName)))
        << when;
    EXPECT_THAT(routes, HasSubstr(std::string("default via ") + netns::kUplinkGateway + " dev " +
                                  gInternet->Uplink()))
        << when;
    EXPECT_FALSE(DnsSet()) << when;
    EXPECT_EQ(CoreProcesses(), 0) << when;
  }

  // The road's server has one profile: raw, no fragmenting.
  bool ProfileCooling() {
    return provider_->connectionPlan().profileCooldowns().contains(
        WindowsProfile::key(kServerId, QStringLiteral("raw"), QString()));
  }

  void ExpectIdleAndNothingLeft(const std::string& when) {
    EXPECT_FALSE(provider_->isVpnRunning()) << when;
    EXPECT_FALSE(provider_->startInProgress()) << when;
    EXPECT_FALSE(provider_->sessionStore().savedServerId().has_value()) << when;
    ExpectNothingLeft(when);
  }

  // Changes the stand-in NetworkManager's state: one connectivity change of the facility.
  static void SetNetworkState(uint state) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.tovi.StandInNetworkManager"), QStringLiteral("Set"));
    call << QVariantMap{{QStringLiteral("State"), state}};
    const QDBusMessage reply = bus_->connection().call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  static void SetUplinkPeer(bool up) {
    ASSERT_TRUE(netns::ShellSucceeds("ip -n " + gInternet->Internet().Name() + " link set " +
                                     gInternet->UplinkPeer() + (up ? " up" : " down")));
  }

  static std::unique_ptr<testing::PrivateSessionBus> bus_;
  static std::unique_ptr<testing::BusPeer> networkManager_;

  os::fake::TempDir dir_;
  std::filesystem::path resolvconfScript_;
  std::string resolvConf_;
  os::fake::FakeServiceManagerClient services_;
  std::atomic<bool> serviceRunning_{false};
  // The service is started by the test and by the service manager on the bridge's worker.
  std::mutex serviceMutex_;
  std::string behaviour_;
  std::unique_ptr<service::testing::ServiceProcess> service_;
  std::mutex sentMutex_;
  std::vector<json> sent_;
  // Every call the host made, with when it began and ended.
  struct Call {
    std::string method;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
  };
  std::vector<Call> calls_;
  std::atomic<std::chrono::steady_clock::rep> managerStartedAt_{0};
  channel::ChannelMessenger messenger_;
  QObject window_;

  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QStringLiteral("5f0c2a10a5b64e8f9a1b2c3d4e5f6a7b")};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<VpnServer> server_;
  std::vector<State> states_;
  std::unique_ptr<VpnProvider> provider_;
};

std::unique_ptr<testing::PrivateSessionBus> VpnRoadTest::bus_;
std::unique_ptr<testing::BusPeer> VpnRoadTest::networkManager_;

TEST_F(VpnRoadTest, ConnectsOverTheWholeRoadAndTheStopLeavesNothing) {
  StartService();
  MakeProvider();
  ExpectNothingLeft("before the start");
  Connect();

  EXPECT_EQ(states_, (std::vector<State>{State::preparing, State::connecting, State::connected}));
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_EQ(Backend().Requests("GET", kServersPath).size(), 1u);
  EXPECT_EQ(Backend().Requests("POST", kAccessPath).size(), 1u);
  // No client id stored yet: one registration made it.
  EXPECT_EQ(Backend().Requests("POST", kRegisterPath).size(), 1u);
  // The probe endpoints saw the tunnel's address only: the relay carried the probe.
  const std::vector<std::string> sources = ProbeSources();
  ASSERT_FALSE(sources.empty());
  for (const std::string& source : sources) EXPECT_EQ(source, kTunnelAddress);
  ExpectSessionSet();
  // The saved state and the remembered profile.
  EXPECT_EQ(provider_->sessionStore().savedServerId(), kServerId);
  EXPECT_EQ(provider_->connectionPlan().rememberedServerId(), kServerId);
  EXPECT_EQ(provider_->connectionPlan().rememberedTransport(), "raw");
  EXPECT_TRUE(provider_->internetWatchdog().running());
  EXPECT_TRUE(Reports(0).empty());

  states_.clear();
  Await(provider_->stopVpn());
  EXPECT_EQ(states_, (std::vector<State>{State::disconnecting, State::idle}));
  EXPECT_FALSE(provider_->internetWatchdog().running());
  ExpectIdleAndNothingLeft("after the stop");
}

// Each failure on the same road ends with nothing left on the machine.
TEST_F(VpnRoadTest, FailuresOnTheRoadLeaveNothing) {
  enum class Machine { asIs, relayPaused, noDefaultRoute, serviceDisabled, serviceNotInstalled };
  const struct {
    const char* name;
    Machine machine;
    int probeStatus;
    std::string core;
    State state;
    const char* error;
    bool cooled;
    const char* report;
  } cases[] = {
      {"relay paused", Machine::relayPaused, 204, "", State::error,
       "The VPN engine started, but the secure tunnel could not connect.", true,
       "vpn_connect_failed"},
      {"endpoints answer 404", Machine::asIs, 404, "", State::connected, "", false, ""},
      {"endpoints answer 503", Machine::asIs, 503, "", State::error,
       "The VPN engine started, but the secure tunnel could not connect.", true,
       "vpn_connect_failed"},
      {"no default route", Machine::noDefaultRoute, 204, "", State::error, kLocalNetwork, false,
       "vpn_connect_failed"},
      // The engine's own end cools nothing: the next connect reaches the service again.
      {"core fails to start", Machine::asIs, 204, ",parse-error", State::error,
       "The VPN engine could not be started. Please try again.", false, "vpn_start_exception"},
      {"service stopped and disabled", Machine::serviceDisabled, 204, "", State::error,
       kUnavailable, false, "vpn_connect_failed"},
      {"service not installed", Machine::serviceNotInstalled, 204, "", State::error, kUnavailable,
       false, "vpn_connect_failed"},
  };
  const std::string client = "ip -n " + gInternet->Client().Name() + " route ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      Host(host).SetReply("GET", kProbePath, {.status = c.probeStatus, .body = ""});
    }
    Backend().ClearRequests();
    states_.clear();
    services_.openError = os::kErrorSuccess;
    services_.startError = os::kErrorSuccess;
    const bool serviceRuns =
        c.machine != Machine::serviceDisabled && c.machine != Machine::serviceNotInstalled;
    if (serviceRuns) StartService(c.core);
    if (c.machine == Machine::serviceDisabled) services_.startError = 1058;
    if (c.machine == Machine::serviceNotInstalled)
      services_.openError = os::kErrorServiceDoesNotExist;
    gInternet->PauseRelay(c.machine == Machine::relayPaused);
    if (c.machine == Machine::noDefaultRoute) {
      // The hosts stay reachable over the uplink (the internet check passes); only the default
      // route that names the physical interface is gone.
      ASSERT_TRUE(netns::ShellSucceeds(client + "del default"));
      ASSERT_TRUE(netns::ShellSucceeds(client + "add 203.0.113.0/24 via " + netns::kUplinkGateway));
    }
    MakeProvider();
    const int startsBefore = services_.Starts();
    Await(Start());

    EXPECT_EQ(provider_->viewState(), c.state);
    EXPECT_EQ(provider_->errorText(), c.error);
    if (c.machine == Machine::noDefaultRoute) {
      ASSERT_TRUE(netns::ShellSucceeds(client + "del 203.0.113.0/24"));
      ASSERT_TRUE(netns::ShellSucceeds(client + "add default via " +
                                       std::string(netns::kUplinkGateway) + " dev " +
                                       gInternet->Uplink()));
    }
    EXPECT_EQ(provider_->connectionPlan().profileCooldowns().contains(
                  WindowsProfile::key(kServerId, QStringLiteral("raw"), QString())),
              c.cooled);
    const auto reports = Reports(*c.report ? 1 : 0);
    if (*c.report) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].first, c.report);
      if (reports[0].first == "vpn_connect_failed") {
        EXPECT_THAT(reports[0].second, HasSubstr(" | selected=7 manual=false attempts=1\n#1 "
                                                 "server=7 transport=raw fragment=off "));
      }
    } else {
      EXPECT_TRUE(reports.empty());
    }
    if (!serviceRuns) {
      // The manager starts nothing, and no native stop follows the refused call (the start;
      // for a disabled service already the sequence's first stop, which tries to start it).
      EXPECT_EQ(services_.Starts(), startsBefore);
      const QStringList methods = Methods();
      const qsizetype refused =
          methods.contains("start") ? methods.indexOf("start") : methods.indexOf("stop");
      ASSERT_GE(refused, 0) << methods.join(' ').toStdString();
      EXPECT_EQ(methods.mid(refused + 1).count("stop"), 0) << methods.join(' ').toStdString();
    }
    if (c.state == State::connected) Await(provider_->stopVpn());
    ExpectIdleAndNothingLeft(c.name);

    gInternet->PauseRelay(false);
    EndRun();
    {
      const std::lock_guard lock(sentMutex_);
      sent_.clear();
    }
  }
}

// A cancel while the service waits for a slow core: the start sequence runs to its end under the
// lifecycle lock, then exactly one stop reaches the service.
TEST_F(VpnRoadTest, CancelDuringASlowStartStopsOnceAfterTheStartReturns) {
  StartService(",delay=1500");
  MakeProvider();
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return Methods().contains("start"); }, 10s));
  Await(provider_->cancelConnection());
  Await(std::move(start));

  const QStringList methods = Methods();
  const qsizetype started = methods.indexOf("start");
  const QStringList after = methods.mid(started + 1);
  EXPECT_EQ(after.count("stop"), 1) << methods.join(' ').toStdString();
  EXPECT_EQ(methods.mid(0, started).count("stop"), 1);  // the sequence's own stop
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_FALSE(provider_->internetWatchdog().running());
  ExpectIdleAndNothingLeft("after the cancel");
}

// A per-application change while connected: the tunnel is stopped and started again, and the
// service's runtime configuration carries the new mode's rule for the new program.
TEST_F(VpnRoadTest, ASettingsChangeWhileConnectedRestartsTheTunnelWithTheNewRules) {
  StartService();
  MakeProvider();
  Connect();
  EXPECT_THAT(RuntimeFile(std::string(kRuntimeConfigFileName)), Not(HasSubstr("c.exe")));
  states_.clear();
  Await(provider_->appsFilterSettings().updateSettings(QStringLiteral(" Block "),
                                                       {QStringLiteral("C:/Tools/c.exe")}));
  EXPECT_EQ(states_, (std::vector<State>{State::disconnecting, State::idle, State::preparing,
                                         State::connecting, State::connected}));
  const std::vector<json> starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["apps_filter_mode"], "disallow");
  EXPECT_EQ(starts[1]["selected_apps"], json::array({"C:/Tools/c.exe"}));
  // Disallow: the listed program leaves through "direct".
  const json runtime = json::parse(RuntimeFile(std::string(kRuntimeConfigFileName)));
  bool direct = false;
  for (const json& rule : runtime["routing"]["rules"]) {
    if (rule.value("process", json::array()) == json::array({"C:/Tools/c.exe"})) {
      direct = rule.value("outboundTag", "") == "direct";
    }
  }
  EXPECT_TRUE(direct) << runtime["routing"].dump();
  ExpectSessionSet();
  Await(provider_->stopVpn());
  ExpectIdleAndNothingLeft("after the stop");
}

// Connected, then the relay stops carrying anything: three failed looks, the death confirmed,
// the server cooled, the backend told, no routes or core left, and a reconnect asked for.
TEST_F(VpnRoadTest, APausedRelayIsConfirmedDeadAndAsksForAReconnect) {
  StartService();
  MakeProvider();
  Connect();
  // Past the start's grace and the first idle probe window; the first look's access check done
  // while the tunnel still carries it (the next is a minute away on the test clock).
  clock_->advance(100s);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Backend().Requests("POST", kAccessPath).size() == 2 &&
               !provider_->internetWatchdog().accessCheckInProgress();
      },
      10s));
  LogCapture log;
  QElapsedTimer sincePause;
  gInternet->PauseRelay(true);
  sincePause.start();
  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 60s));
  const qint64 tookMs = sincePause.elapsed();

  EXPECT_EQ(provider_->errorText(), "VPN tunnel lost internet");
  EXPECT_TRUE(provider_->connectionPlan()._isServerTemporarilyBad(kServerId));
  const auto reports = Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "vpn_tunnel_dead");
  EXPECT_THAT(reports[0].second, HasSubstr("server=7 host=198.51.100.10 connectedFor=100s"));
  EXPECT_TRUE(log.all().contains("Internet watchdog: VPN tunnel internet failed 3/3"));
  ExpectNothingLeft("after the watchdog's stop");
  EXPECT_TRUE(provider_->internetWatchdog().running());

  // The watchdog's own bound on this path: three looks a period apart, each with the physical
  // check's limit and the strict probe's budget, the first after a 2 s counter sample; the
  // confirmation's engine read, its 2 s sample, 2 s pause, probe and 3 s sample; the last
  // physical check and the engine's last error.
  const auto k = [](std::chrono::milliseconds wait) { return kWatchdogScale(wait).count(); };
  const qint64 boundMs = 3 * kWatchdogPeriod.count() + 4 * k(kPhysicalCheckLimit) + k(2s) +
                         4 * 8000 + 5000 + k(2s) + k(2s) + k(3s) + 8000;
  std::cout << "[ BENCH    ] relay paused -> reconnectRequired: " << tookMs
            << " ms; the watchdog's own bound: " << boundMs << " ms" << std::endl;
  EXPECT_LT(tookMs, boundMs);
  Await(provider_->stopVpn());
  ExpectIdleAndNothingLeft("after the user's stop");
}

// Connected, then the uplink's far end goes down: two looks find no physical network, the tunnel
// stops and a reconnect is asked for. The peer comes back and NetworkManager tells the change:
// after the (scaled) wait the watchdog reconnects on its own. The same again, but the user stops
// during the wait: nothing reconnects.
TEST_F(VpnRoadTest, ALostUplinkStopsAndItsReturnReconnectsUnlessTheUserStops) {
  StartService();
  MakeProvider();
  const auto lostUplink = [&] {
    Connect();
    states_.clear();
    SetUplinkPeer(false);
    ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 20s));
    EXPECT_EQ(states_,
              (std::vector<State>{State::disconnecting, State::idle, State::reconnectRequired}));
    EXPECT_FALSE(provider_->error().has_value());
    EXPECT_TRUE(provider_->internetWatchdog().autoReconnectWanted());
    EXPECT_FALSE(provider_->isVpnRunning());
    EXPECT_EQ(CoreProcesses(), 0);
    EXPECT_THAT(Routes(), Not(HasSubstr(std::string("dev ") + kTunnel + " proto static")));
  };

  lostUplink();
  LogCapture log;
  SetUplinkPeer(true);
  SetNetworkState(kDisconnected);
  SetNetworkState(kConnectedGlobal);
  QElapsedTimer sinceReturn;
  sinceReturn.start();
  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::connected; }, 20s));
  EXPECT_GE(sinceReturn.elapsed(), kWatchdogScale(kAutoReconnectWait).count());
  EXPECT_TRUE(log.all().contains("Internet watchdog: connectivity changed: "));
  EXPECT_TRUE(log.all().contains("Internet watchdog: internet returned, auto reconnect attempt 1"));
  EXPECT_FALSE(provider_->internetWatchdog().autoReconnectWanted());
  EXPECT_EQ(provider_->internetWatchdog().autoReconnectAttempts(), 0);
  ExpectSessionSet();

  // Again; the user stops while the watchdog waits to reconnect.
  Await(provider_->stopVpn());
  lostUplink();
  LogCapture waiting;
  SetUplinkPeer(true);
  const qsizetype startsBefore = static_cast<qsizetype>(Starts().size());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return waiting.all().contains("Internet watchdog: internet returned, auto reconnect");
      },
      10s));
  Await(provider_->stopVpn());
  WaitUntil([] { return false; }, kWatchdogScale(kAutoReconnectWait) + 2 * kWatchdogPeriod);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_EQ(static_cast<qsizetype>(Starts().size()), startsBefore);
  EXPECT_FALSE(provider_->internetWatchdog().autoReconnectWanted());
  ExpectIdleAndNothingLeft("after the user's stop during the wait");
}

// The connect time on this road beside the waits the connection manager's own steps impose on
// its success path: the start's 5 ms before the plan, 100 ms after showing "connecting" and 1 ms
// before the native start, and the service's first 100 ms readiness poll of the proxy core
// (every other wait on this path, the stop-wait, the engine polls and the probe's second pass,
// ends at once when the first answer is right).
TEST_F(VpnRoadTest, ConnectTimeBesideItsFloor) {
  StartService();
  MakeProvider();
  Connect();  // the first start also registers the device
  Await(provider_->stopVpn());
  constexpr int kRuns = 5;
  std::vector<qint64> times;
  for (int run = 0; run < kRuns; ++run) {
    QElapsedTimer timer;
    timer.start();
    Connect();
    times.push_back(timer.elapsed());
    Await(provider_->stopVpn());
  }
  std::sort(times.begin(), times.end());
  const qint64 median = times[kRuns / 2];
  constexpr qint64 kFloorMs = 5 + 100 + 1 + 100;
  std::cout << "[ BENCH    ] connect time startVpn -> connected, median of " << kRuns << ": "
            << median << " ms (min " << times.front() << ", max " << times.back() << "); floor "
            << kFloorMs << " ms; goal <= " << kFloorMs * 3 / 2 << " ms" << std::endl;
  std::cout << "[ BENCH    ] goal " << (median <= kFloorMs * 3 / 2 ? "met" : "missed") << std::endl;
  // Fails only far beyond the goal: the machine is shared and its load moves the figure.
  EXPECT_LE(median, 3 * kFloorMs);
  ExpectIdleAndNothingLeft("after the runs");
}

// What the client shows and leaves when the proxy core dies while connected: it leaves
// "Connected" within the liveness look (beside the service's own notice), asks for a reconnect,
// cools nothing (the engine's own end says nothing of the server), leaves nothing on the
// machine, and the watchdog reconnects by its own rules (its wait here at a twentieth).
TEST_F(VpnRoadTest, ACoreKilledWhileConnectedLeavesConnectedAtOnceAndReconnects) {
  StartService();
  MakeProvider();
  Connect();
  states_.clear();
  const std::vector<pid_t> cores = CorePids();
  ASSERT_EQ(cores.size(), 1u);
  const std::size_t logBefore = NativeLog().size();
  QElapsedTimer sinceKill;
  ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
  sinceKill.start();
  std::optional<qint64> serviceMs;
  std::optional<qint64> holderMs;
  WaitUntil(
      [&] {
        if (!serviceMs && NativeLog().find("VPN owner/engine exited; cleaning Windows routes",
                                           logBefore) != std::string::npos) {
          serviceMs = sinceKill.elapsed();
        }
        if (!holderMs && provider_->viewState() != State::connected) holderMs = sinceKill.elapsed();
        return serviceMs && holderMs;
      },
      30s);
  ASSERT_TRUE(serviceMs && holderMs);
  std::cout << "[ BENCH    ] core killed while connected: the service noticed the engine's end "
               "after "
            << *serviceMs << " ms; the holder left \"Connected\" after " << *holderMs
            << " ms; goal <= 3000 ms" << std::endl;
  EXPECT_LE(*holderMs, 3000);

  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 30s));
  EXPECT_EQ(states_,
            (std::vector<State>{State::disconnecting, State::idle, State::reconnectRequired}));
  EXPECT_EQ(provider_->errorText(), "VPN tunnel lost internet");
  EXPECT_TRUE(provider_->internetWatchdog().autoReconnectWanted());
  EXPECT_FALSE(provider_->connectionPlan()._isServerTemporarilyBad(kServerId));
  EXPECT_TRUE(!ProfileCooling());
  ExpectNothingLeft("after the core's end");

  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::connected; }, 60s));
  ExpectSessionSet();
  Await(provider_->stopVpn());
  ExpectIdleAndNothingLeft("after the user's stop");
}

// The core dies while the start probes the tunnel: the start fails without cooling the profile
// (the engine ended by itself), leaves nothing, and the next connect reaches the service and
// connects.
TEST_F(VpnRoadTest, ACoreKilledWhileConnectingCoolsNothingAndTheNextConnectWorks) {
  StartService();
  MakeProvider();
  // Slow endpoints: the probe is under way when the core dies.
  for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
    Host(host).SetReply("GET", kProbePath, {.status = 204, .body = "", .delay = 2000ms});
  }
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return !ProbeSources().empty(); }, 60s));
  const std::vector<pid_t> cores = CorePids();
  ASSERT_EQ(cores.size(), 1u);
  ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
  Await(std::move(start));

  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_FALSE(provider_->errorText().isEmpty());
  EXPECT_TRUE(!ProfileCooling());
  ExpectIdleAndNothingLeft("after the failed start");

  for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
    Host(host).SetReply("GET", kProbePath, {.status = 204, .body = ""});
  }
  const std::size_t starts = Starts().size();
  Connect();
  EXPECT_EQ(Starts().size(), starts + 1);
  ExpectSessionSet();
  Await(provider_->stopVpn());
  ExpectIdleAndNothingLeft("after the stop");
}

// The service dies while connected, and either its unit starts it again at once (its start-up
// cleans up) or nothing does: the holder notices within the liveness look, its stop starts a
// stopped service (whose start-up cleans up) and it asks for a reconnect; nothing is left on the
// machine; then the user's connect and disconnect work. Production watchdog: no automatic
// reconnection comes within the test.
TEST_F(VpnRoadTest, AServiceKilledWhileConnectedIsNoticedAndNothingIsLeft) {
  for (const bool restartedByItsUnit : {false, true}) {
    SCOPED_TRACE(restartedByItsUnit ? "restarted by its unit" : "not restarted");
    StartService();
    MakeProvider({.watchdogScale = TimeScale{}});
    Connect();
    states_.clear();
    const int managerStarts = services_.Starts();
    QElapsedTimer sinceKill;
    KillService(restartedByItsUnit);
    sinceKill.start();
    // The unit's restart runs beside the event loop, as the service manager would run it.
    std::string why;
    bool restarted = true;
    std::thread unit;
    if (restartedByItsUnit) unit = std::thread([&] { restarted = RestartService(why); });
    const bool left = WaitUntil([&] { return provider_->viewState() != State::connected; }, 30s);
    const qint64 noticedMs = sinceKill.elapsed();
    if (unit.joinable()) unit.join();
    ASSERT_TRUE(restarted) << why;
    ASSERT_TRUE(left);
    std::cout << "[ BENCH    ] service killed while connected ("
              << (restartedByItsUnit ? "restarted at once" : "not restarted")
              << "): the holder left \"Connected\" after " << noticedMs << " ms; goal <= 3000 ms"
              << std::endl;
    EXPECT_LE(noticedMs, 3000);
    ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 60s));
    EXPECT_EQ(states_,
              (std::vector<State>{State::disconnecting, State::idle, State::reconnectRequired}));
    // Started once by the holder's stop, or not at all when its unit did.
    EXPECT_EQ(services_.Starts(), managerStarts + (restartedByItsUnit ? 0 : 1));
    EXPECT_TRUE(!ProfileCooling());
    ExpectNothingLeft("after the service's death");

    const std::size_t starts = Starts().size();
    Connect();
    EXPECT_EQ(Starts().size(), starts + 1);
    ExpectSessionSet();
    Await(provider_->stopVpn());
    ExpectIdleAndNothingLeft("after the user's disconnect");

    EndRun();
  }
}

// The service dies with the host while connected: nothing in that run noticed, and the dead
// session's routes and DNS stay (the machine is offline). The next run's launch check, or its
// first connect, starts the service before anything else: its start-up cleans up, so the
// connect's internet check is not fooled by the dead routes, and the connect goes through.
TEST_F(VpnRoadTest, AServiceThatDiedWithItsHostIsStartedBeforeAnythingIsDecided) {
  for (const bool launchCheck : {true, false}) {
    SCOPED_TRACE(launchCheck ? "the launch check" : "the first connect");
    StartService();
    MakeProvider({.watchdogScale = TimeScale{}});
    Connect();
    KillService();
    // No turn of the event loop between the two: the holder never looked.
    provider_.reset();
    EXPECT_THAT(Routes(), HasSubstr(std::string("0.0.0.0/1 dev ") + kTunnel + " proto static"));
    EXPECT_TRUE(DnsSet());
    const int managerStarts = services_.Starts();
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      Host(host).ClearRequests();
    }

    MakeProvider({.watchdogScale = TimeScale{}});
    if (launchCheck) {
      Await(provider_->getVpnRunning());
      EXPECT_EQ(provider_->viewState(), State::idle);
      EXPECT_EQ(services_.Starts(), managerStarts + 1);
      ExpectIdleAndNothingLeft("after the launch check");
    }
    Connect();
    EXPECT_EQ(services_.Starts(), managerStarts + 1);
    // The service was started before the internet check asked anything. The check asks its
    // endpoints side by side and the first answer ends it, so the others may never be reached.
    std::vector<tools::RecordedRequest> checks;
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      for (auto& request : Host(host).Requests("GET", "/direct")) checks.push_back(request);
    }
    ASSERT_FALSE(checks.empty());
    for (const auto& check : checks) {
      EXPECT_GE(check.arrival.time_since_epoch().count(), managerStartedAt_.load());
    }
    ExpectSessionSet();
    Await(provider_->stopVpn());
    ExpectIdleAndNothingLeft("after the stop");

    EndRun();
  }
}

// The uplink is down as the connect begins: nothing is started and nothing will retry by
// itself, so the user is told to connect. Down while the core starts and back once the start has
// ended: the failed start cools nothing, leaves nothing, and the next connect reaches the
// service and connects.
TEST_F(VpnRoadTest, AnUplinkLostAtTheConnectOrWhileTheCoreStartsCoolsNothing) {
  StartService(",delay=1000");
  MakeProvider({.watchdogScale = TimeScale{}});
  SetUplinkPeer(false);
  Await(Start());
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_EQ(provider_->errorText(),
            "No internet connection. Please connect again when you are online.");
  EXPECT_FALSE(Methods().contains("start"));
  SetUplinkPeer(true);

  // The relay stands for the path to the server, which crosses the uplink: it stops with it.
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return Methods().contains("start"); }, 60s));
  SetUplinkPeer(false);
  gInternet->PauseRelay(true);
  Await(std::move(start));
  gInternet->PauseRelay(false);
  SetUplinkPeer(true);
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_FALSE(provider_->errorText().isEmpty());
  EXPECT_TRUE(!ProfileCooling());
  EXPECT_FALSE(provider_->connectionPlan()._isServerTemporarilyBad(kServerId));
  ExpectIdleAndNothingLeft("after the start over the lost uplink");

  const std::size_t starts = Starts().size();
  Connect();
  EXPECT_EQ(Starts().size(), starts + 1);
  ExpectSessionSet();
  Await(provider_->stopVpn());
  ExpectIdleAndNothingLeft("after the stop");
}

// A cancel while the start probes the tunnel: the probe ends at once (its curl processes killed
// and reaped), the holder is idle within 1 s plus the service's own stop, with no error.
TEST_F(VpnRoadTest, ACancelDuringTheProbeEndsItAtOnce) {
  StartService();
  MakeProvider();
  for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
    Host(host).SetReply("GET", kProbePath, {.status = 204, .body = "", .delay = 3000ms});
  }
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return !ProbeSources().empty(); }, 60s));
  EXPECT_GT(CurlChildren(), 0);
  const auto cancelled = std::chrono::steady_clock::now();
  QElapsedTimer sinceCancel;
  sinceCancel.start();
  QCoro::Task<void> cancel = provider_->cancelConnection();
  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::idle; }, 30s));
  const qint64 idleMs = sinceCancel.elapsed();
  Await(std::move(cancel));
  Await(std::move(start));

  // The service's own part: the stop and its wait until the engine has stopped.
  qint64 serviceMs = 0;
  {
    const std::lock_guard lock(sentMutex_);
    for (const Call& call : calls_) {
      if (call.began >= cancelled && (call.method == "stop" || call.method == "isRunning")) {
        serviceMs +=
            std::chrono::duration_cast<std::chrono::milliseconds>(call.ended - call.began).count();
      }
    }
  }
  std::cout << "[ BENCH    ] cancel during the tunnel probe -> idle: " << idleMs
            << " ms, of which the service's stop " << serviceMs
            << " ms; goal <= 1000 ms plus the service's stop" << std::endl;
  EXPECT_LE(idleMs, 1000 + serviceMs);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  // Killed at the cancel, reaped by the event loop.
  EXPECT_TRUE(WaitUntil([] { return CurlChildren() == 0; }, 10s));
  ExpectIdleAndNothingLeft("after the cancel");
}

// The client's cost while connected and idle, over a window before the watchdog's first look:
// without the liveness look and with it, this process and the service together.
TEST_F(VpnRoadTest, IdleCpuWhileConnectedBesideTheLivenessLook) {
  StartService();
  constexpr auto kWindow = 6s;
  qint64 cpuMs[2] = {0, 0};
  for (const int look : {0, 1}) {
    MakeProvider({.watchdogScale = TimeScale{},
                  .liveness = look ? kEngineLivenessPeriod : std::chrono::milliseconds::zero()});
    Connect();
    const qint64 before = CpuMs();
    // The loop sleeps between events: only what the client and the service do is counted.
    QEventLoop window;
    QTimer::singleShot(kWindow, &window, &QEventLoop::quit);
    window.exec();
    cpuMs[look] = CpuMs() - before;
    Await(provider_->stopVpn());
    provider_.reset();
  }
  std::cout << "[ BENCH    ] idle CPU while connected over "
            << std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()
            << " s (this process and the service): without the liveness look " << cpuMs[0]
            << " ms, with it (every " << kEngineLivenessPeriod.count() << " ms) " << cpuMs[1]
            << " ms" << std::endl;
  // Six pipe round trips cost well under a tick of the clock each.
  EXPECT_LE(cpuMs[1], cpuMs[0] + 200);
  ExpectNothingLeft("after the runs");
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tovi::netns::TestInternet> internet;
  // Listing the tests makes nothing.
  if (!::testing::GTEST_FLAG(list_tests) && ::geteuid() == 0 &&
      ::access("/usr/bin/curl", X_OK) == 0 && tovi::netns::ShellSucceeds("ip netns list")) {
    // While the process still has one thread.
    std::string why;
    if (!tovi::service::testing::IsolateServicePipeFolder(why)) {
      std::cerr << why << std::endl;
      return 1;
    }
    tovi::netns::TestInternetOptions options;
    options.hosts.push_back(tovi::netns::kBackendHost);
    internet = std::make_unique<tovi::netns::TestInternet>(options);
    // Every thread and program made from here on is in the client namespace.
    if (!internet->Ok() || !internet->Client().Enter()) {
      std::cerr << "the test internet could not be made" << std::endl;
      return 1;
    }
    qputenv("CURL_CA_BUNDLE", tovi::tools::FakeBackend::TestCaFile().c_str());
    // Inside a namespace every link is a veth: the uplink counts as the physical network.
    qputenv("TOVI_PHYSICAL_UPLINK", internet->Uplink().c_str());
    tovi::app::gInternet = internet.get();
  }
  int result = 0;
  {
    QCoreApplication application(argc, argv);
    tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
    tovi::app::testing::PublicHostGuard::install();
    result = RUN_ALL_TESTS();
  }
  tovi::app::gInternet = nullptr;
  // The core's descriptors keep the devices alive: every service has ended by now.
  internet.reset();
  return result;
}
