// The connection start, stop and cancel of the state holder through the host's real bridge with
// scripted service replies (exact channel call lists), the stand-in curl for the tunnel probe,
// and the fake backend over HTTPS for the internet check, the access request, the registration
// and the error reports; the fixed waits shrunk.
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "held_reply.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/device_usage_provider.h"
#include "providers/temporary_vpn_session.h"
#include "providers/vpn_provider.h"
#include "providers/windows_tunnel_check.h"
#include "scripted_identity_channel.h"
#include "scripted_start.h"
#include "scripted_vpn_host.h"
#include "services/apps_filter_settings.h"
#include "services/auth_service.h"
#include "services/vpn_channel_error_mapper.h"
#include "services/vpn_channel_exception.h"
#include "test_clock.h"
#include "utils/json_value.h"
#include "utils/security_key.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using testing::HelperOk;
using testing::LogCapture;
using testing::ScriptedVpnHost;
using testing::ScriptedVpnReply;
using testing::TestClock;
using testing::WaitUntil;
using tools::FakeBackend;
using tools::FakeReply;
using State = VpnViewState;
using Script = std::vector<std::pair<QString, std::vector<ScriptedVpnReply>>>;

// The channel's own waits and limits: the start call may take 4.25 s, a stop-wait poll 12 ms.
constexpr TimeScale kChannelScale{0.05};
// The start's and the stop's: the safety net 18 s, the cancel's wait 400 ms.
constexpr TimeScale kScale{0.05};
// The backend's requests and the device identity's call keep the product's limits (5 s for an
// access attempt): no case is about them, and shrunk they raced the loopback HTTPS of a loaded
// machine.
constexpr TimeScale kBackendLimits{};
constexpr char kStandInCurl[] = TOVI_STAND_IN_CURL;
constexpr char kCurlFolderVariable[] = "TOVI_STAND_IN_CURL_DIR";
constexpr char kReportPath[] = "/api/device/log-error";
constexpr char kServersPath[] = "/api/vpn/servers";
constexpr char kAccessPath[] = "/api/device/access-status";
constexpr char kRegisterPath[] = "/api/device/register";
constexpr char kStopFailedText[] = "The VPN engine could not be started. Please try again.";

const QStringList kEndpoints = {QStringLiteral("https://probe.test/e1"),
                                QStringLiteral("https://probe.test/e2"),
                                QStringLiteral("https://probe.test/e3")};

// Reports are limited per type for the whole process: every case moves the reporter's clock on.
std::shared_ptr<TestClock> ReporterClock() {
  static const auto clock = std::make_shared<TestClock>();
  clock->advance(1h);
  return clock;
}

std::shared_ptr<VpnServer> Server(std::int64_t id) {
  return testing::StartServer(id, QStringLiteral("Server %1").arg(id), static_cast<int>(id));
}

class ScriptedServers : public VpnServerSource {
 public:
  QCoro::Task<Servers> getServers() override {
    ++listCalls;
    Servers copy = servers;
    co_return copy;
  }
  QCoro::Task<std::shared_ptr<VpnServer>> _refreshServerForConnection(
      std::shared_ptr<VpnServer> server) override {
    ++refreshCalls;
    const std::chrono::milliseconds delay = refreshDelay;
    if (delay > 0ms) co_await QCoro::sleepFor(delay);
    co_return server;
  }

  Servers servers;
  std::chrono::milliseconds refreshDelay{0};
  int listCalls = 0;
  int refreshCalls = 0;
};

// Replies of the service for one start sequence that reaches running with its routes set.
ScriptedVpnReply Ok(json result = nullptr, std::chrono::milliseconds delay = 0ms) {
  return ScriptedVpnReply::ok(std::move(result), delay);
}
ScriptedVpnReply Running(bool running) {
  return Ok(running);
}
ScriptedVpnReply TunnelUp(bool up = true) {
  return Ok({{"present", true}, {"up", up}, {"persistent", true}, {"serviceVersion", 2}});
}
ScriptedVpnReply Counter(qint64 bytes) {
  return Ok({{"download_bytes", bytes}, {"upload_bytes", 0}});
}

// The call lists of the sequences, as the service sees them.
const QStringList kSequence = {"stop", "isRunning", "start", "isRunning", "runHelper"};
const QStringList kProbePassed = {"tunnelState", "trafficStats", "tunnelState", "isRunning",
                                  "trafficStats"};
const QStringList kStopAndWait = {"stop", "isRunning"};

class VpnConnectionTest : public ::testing::Test {
 protected:
  VpnConnectionTest() {
    qputenv(kCurlFolderVariable, curlFolder_.path().toUtf8());
    for (const QString& url : kEndpoints) CurlReply(url, QStringLiteral("198.19.0.1 204"));
    tools::InstallDemo(backend_);
    testing::ServeDirectCheckOnline(backend_);
    testing::RegisterDevice(*preferences_, *secure_);
    servers_->servers = {Server(1), Server(2)};
  }
  ~VpnConnectionTest() override {
    provider_.reset();
    qunsetenv(kCurlFolderVariable);
  }

  void CurlReply(const QString& url, const QString& output, int exit = 0, int delayMs = 0) {
    QFile file(QDir(curlFolder_.path()).filePath(url.section(QLatin1Char('/'), -1) + ".reply"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("%1 %2\n%3\n").arg(exit).arg(delayMs).arg(output).toUtf8());
  }

  void MakeProvider(TimeScale scale = kScale, bool internet = true,
                    VpnConnectionStart::FrameDrawn frameDrawn = {},
                    TimeScale channelScale = kChannelScale) {
    const QUrl directBase =
        internet ? QUrl(QString::fromStdString(backend_.BaseUrl()))
                 : QUrl(QStringLiteral("https://127.0.0.1:%1").arg(testing::ClosedPort()));
    auto auth = std::make_shared<AuthService>(
        secure_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kBackendLimits);
    auto api = std::make_shared<ApiService>(auth, online_, kBackendLimits);
    DeviceIdentityService identity(preferences_, identity_.channel, kBackendLimits);

    VpnProvider::Parts parts = testing::VpnTestParts(*messenger_, channelScale);
    parts.scale = scale;
    parts.preferences = preferences_;
    parts.apiService = api;
    parts.clock = clock_;
    parts.internetCheck = testing::LoopbackInternetCheck(directBase);
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.secureStore = secure_;
    if (!ownParts_) parts.serverList = servers_;
    parts.frameDrawn = std::move(frameDrawn);
    // The watchdog's timer stays out of the way unless a case shrinks it.
    parts.watchdogScale = watchdogScale_;
    // The backend is a real one: its limit stays real however short the watchdog's periods.
    parts.watchdogAccessLimitScale = kBackendLimits;
    parts.physicalNetworkUp = [this]() -> QCoro::Task<bool> {
      ++physicalChecks_;
      co_return physicalUp_;
    };
    parts.deviceUid = [identity]() mutable -> QCoro::Task<QString> {
      const DeviceIdentityResult device = co_await identity.getOrCreateDeviceUid();
      co_return device.deviceUid;
    };
    parts.deviceBootstrap = std::make_shared<DeviceBootstrapService>(
        preferences_, bootstrapStore_ ? bootstrapStore_ : secure_, identity, api, kScale);
    parts.errorReporter = std::make_shared<ClientErrorReporter>(
        identity, secure_, [auth, this] { return std::make_unique<ApiService>(auth, online_); },
        ReporterClock());
    if (!ownParts_) {
      parts.appRules = [this] {
        ++appRulesReads_;
        return VpnConnectionStart::AppRules{QStringLiteral("allow"), {QStringLiteral("a.exe")}};
      };
    }
    std::shared_ptr<V2RayChannel> channel = parts.channel;
    parts.tunnelCheck = std::make_shared<WindowsTunnelCheck>(
        channel,
        [reporter = parts.errorReporter](const QString& type, const QString& message) {
          reporter->report(type, message);
        },
        QString::fromUtf8(kStandInCurl), kEndpoints);
    provider_ = std::make_unique<VpnProvider>(std::move(parts));
    QObject::connect(provider_.get(), &VpnProvider::viewStateChanged,
                     [this] { states_.push_back(provider_->viewState()); });
  }

  // Methods the script leaves out that the service answers plainly: stop, start, the lines.
  void Script(const ::tovi::app::Script& script) {
    QStringList scripted;
    for (const auto& [method, replies] : script) {
      host_->script(method, replies);
      scripted << method;
    }
    testing::ScriptPlainReplies(*host_, scripted);
  }

  // A fresh holder, service and preferences for the next case of a table.
  void Reset() {
    provider_.reset();
    host_.reset();
    messenger_ = std::make_unique<channel::ChannelMessenger>();
    host_ = std::make_unique<ScriptedVpnHost>(*messenger_);
    preferences_->values.clear();
    preferences_->files.clear();
    preferences_->setValue(QStringLiteral("device_registration_status"),
                           SecurityKey::encodeWithKey(QStringLiteral("full")));
    backend_.ClearRequests();
    states_.clear();
    appRulesReads_ = 0;
  }

  QCoro::Task<void> Start(std::int64_t serverId = 1) {
    return provider_->startVpn(std::nullopt, servers_->servers[serverId - 1]);
  }

  // The service calls but the probe and timing lines.
  QStringList Calls() const {
    QStringList calls = host_->methods();
    calls.removeAll(QStringLiteral("logConnectionProbe"));
    return calls;
  }
  QStringList ProbeLines() const {
    QStringList lines;
    for (const testing::SentVpnRequest& request : host_->requests()) {
      if (request.method == "logConnectionProbe") {
        lines << QString::fromStdString(request.args.value("message", std::string()));
      }
    }
    return lines;
  }
  // The start's last timing line (nobody waits for it): the nth "stage=complete" line.
  QString CompleteLine(int nth = 1) const {
    const auto completes = [this] {
      return ProbeLines().filter(QStringLiteral("Windows connection timing: stage=complete"));
    };
    WaitUntil([&] { return completes().size() >= nth; }, 5s);
    return completes().value(nth - 1);
  }
  std::vector<json> StartArguments() const {
    std::vector<json> starts;
    for (const testing::SentVpnRequest& request : host_->requests()) {
      if (request.method == "start") starts.push_back(request.args);
    }
    return starts;
  }

  // The reports the backend received, as (type, message), after the given count arrived.
  std::vector<std::pair<std::string, std::string>> Reports(std::size_t expected) const {
    WaitUntil([&] { return backend_.Requests("POST", kReportPath).size() >= expected; }, 5s);
    // Time for one more to arrive, if any.
    WaitUntil([] { return false; }, 150ms);
    std::vector<std::pair<std::string, std::string>> reports;
    for (const tools::RecordedRequest& request : backend_.Requests("POST", kReportPath)) {
      const json body = json::parse(request.body);
      reports.emplace_back(body.value("error_type", ""), body.value("message", ""));
    }
    return reports;
  }

  // The backend's server list.
  void ServeServers(const std::vector<std::shared_ptr<VpnServer>>& servers) {
    Json list = Json::array();
    for (const auto& server : servers) list.push_back(server->toJson());
    backend_.SetReply("GET", kServersPath,
                      FakeReply{200, encodeJson(Json{{"servers", list}}).toStdString()});
  }

  bool Cooling(std::int64_t serverId) {
    return provider_->connectionPlan().profileCooldowns().contains(
        WindowsProfile::key(serverId, QStringLiteral("raw"), QString()));
  }

  void ExpectStopped() {
    EXPECT_FALSE(provider_->isVpnRunning());
    EXPECT_FALSE(provider_->startInProgress());
    EXPECT_FALSE(provider_->startTime().started());
    EXPECT_FALSE(provider_->clockRunning());
  }

  FakeBackend backend_;
  QTemporaryDir curlFolder_;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  // The registration's own store; none: secure_.
  std::shared_ptr<SecureStore> bootstrapStore_;
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  testing::ScriptedIdentityChannel identity_{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  std::shared_ptr<ScriptedServers> servers_ = std::make_shared<ScriptedServers>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<channel::ChannelMessenger> messenger_ =
      std::make_unique<channel::ChannelMessenger>();
  std::unique_ptr<ScriptedVpnHost> host_ = std::make_unique<ScriptedVpnHost>(*messenger_);
  int appRulesReads_ = 0;
  TimeScale watchdogScale_;
  bool physicalUp_ = true;
  int physicalChecks_ = 0;
  // The holder's own server list and per-application settings, in place of the scripted ones.
  bool ownParts_ = false;
  std::vector<State> states_;
  std::unique_ptr<VpnProvider> provider_;
};

TEST_F(VpnConnectionTest, ConnectsThroughTheSequenceAndTheProbe) {
  servers_->servers = {Server(1)};
  // The first endpoint answers first; the pass kills the slow one.
  CurlReply(kEndpoints[1], QStringLiteral("198.19.0.1 200"), 0, 3000);
  Script({{"isRunning", {Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(100), Counter(5100)}}});
  MakeProvider();
  LogCapture log;
  Await(Start());

  EXPECT_EQ(states_, (std::vector<State>{State::preparing, State::connecting, State::connected}));
  EXPECT_EQ(Calls(), kSequence + QStringList{"isRunning"} + kProbePassed);
  EXPECT_TRUE(provider_->isVpnRunning());
  EXPECT_FALSE(provider_->startInProgress());
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_TRUE(provider_->clockRunning());
  EXPECT_EQ(provider_->startGraceUntil(), clock_->monotonicNow() + 8s);
  ASSERT_NE(provider_->currentServer(), nullptr);
  EXPECT_EQ(provider_->currentServer()->id, 1);
  EXPECT_EQ(servers_->refreshCalls, 1);
  EXPECT_EQ(backend_.Requests("POST", kAccessPath).size(), 1u);
  EXPECT_EQ(backend_.Requests("POST", kRegisterPath).size(), 0u);

  // The rules of one snapshot, and the device's own client id in the configuration.
  const std::vector<json> starts = StartArguments();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["apps_filter_mode"], "allow");
  EXPECT_EQ(starts[0]["selected_apps"], json::array({"a.exe"}));
  EXPECT_NE(starts[0]["config_data"].get<std::string>().find(testing::kRegisteredClientId),
            std::string::npos);
  EXPECT_EQ(appRulesReads_, 1);

  // The remembered profile and the saved session.
  EXPECT_EQ(provider_->connectionPlan().rememberedServerId(), 1);
  EXPECT_EQ(provider_->connectionPlan().rememberedTransport(), "raw");
  EXPECT_EQ(preferences_->value(QStringLiteral("windows_success_server_id")).toLongLong(), 1);
  EXPECT_EQ(provider_->sessionStore().savedServerId(), 1);

  // The probe and timing lines reach the service's native log in their order.
  EXPECT_TRUE(CompleteLine().endsWith(" state=connected cancelled=false"));
  const QStringList lines = ProbeLines();
  const QStringList expected = {
      "Windows connection timing: stage=server_refresh elapsedMs=",
      "Windows connection timing: stage=native_start attempt=1 server=1 durationMs=",
      "Windows HTTPS probe: url=https://probe.test/e1, localIp=198.19.0.1, exit=0, http=204, "
      "ok=true",
      "Windows tunnel validation: ok=true, durationMs=",
      "Windows connection timing: stage=complete durationMs="};
  qsizetype at = 0;
  for (const QString& prefix : expected) {
    while (at < lines.size() && !lines[at].startsWith(prefix)) ++at;
    EXPECT_LT(at, lines.size()) << prefix.toStdString() << "\n" << lines.join('\n').toStdString();
  }
  EXPECT_TRUE(
      log.all().contains("VPN connection succeeded: server=1, host=192.0.2.1, attempt=1, "
                         "transport=raw, fragment=off"));
  EXPECT_TRUE(Reports(0).empty());
}

// The holder's own parts: the server comes fresh from the backend through the server list (one
// fetch, the plan served from its cache), the rules are the stored per-application settings.
TEST_F(VpnConnectionTest, StartsWithTheFreshServerOfItsServerListAndTheStoredRules) {
  const std::shared_ptr<VpnServer> stale = Server(1);
  const std::shared_ptr<VpnServer> fresh = Server(1);
  fresh->host = QStringLiteral("192.0.2.11");
  ServeServers({fresh});
  preferences_->setValue(QStringLiteral("apps_filter_mode"),
                         SecurityKey::encodeWithKey(QStringLiteral("disallow")));
  preferences_->setValue(QStringLiteral("selected_apps"),
                         SecurityKey::encodeWithKey(QStringLiteral("[\"C:/b.exe\"]")));
  Script({{"isRunning", {Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(100), Counter(5100)}}});
  ownParts_ = true;
  MakeProvider();
  EXPECT_EQ(provider_->appsFilterMode(), "disallow");
  Await(provider_->startVpn(std::nullopt, stale));

  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_EQ(Calls(), kSequence + QStringList{"isRunning"} + kProbePassed);
  ASSERT_NE(provider_->currentServer(), nullptr);
  EXPECT_EQ(provider_->currentServer()->host, "192.0.2.11");
  EXPECT_EQ(backend_.Requests("GET", kServersPath).size(), 1u);
  const std::vector<json> starts = StartArguments();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0]["config_data"].get<std::string>().find("192.0.2.11"), std::string::npos);
  EXPECT_EQ(starts[0]["apps_filter_mode"], "disallow");
  EXPECT_EQ(starts[0]["selected_apps"], json::array({"C:/b.exe"}));
}

// A settings change while connected: the tunnel is stopped and started again, and the service
// sees the new mode with the new list; the screens show them.
TEST_F(VpnConnectionTest, ASettingsChangeWhileConnectedRestartsWithTheNewPair) {
  ServeServers({Server(1)});
  Script({{"isRunning",
           {Running(false), Running(true), Running(true), Running(true), Running(false),
            Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(100), Counter(5100), Counter(100), Counter(5100)}}});
  ownParts_ = true;
  // The channel's own limits: the case counts its calls, which a call timed out under load
  // would change.
  MakeProvider(kScale, true, {}, TimeScale{});
  Await(provider_->startVpn(std::nullopt, Server(1)));
  ASSERT_EQ(provider_->viewState(), State::connected);
  states_.clear();

  int programs = 0;
  QObject::connect(provider_.get(), &VpnProvider::selectedAppsChanged, [&] { ++programs; });
  Await(provider_->appsFilterSettings().updateSettings(QStringLiteral(" Block "),
                                                       {QStringLiteral("C:/c.exe")}));

  EXPECT_EQ(states_, (std::vector<State>{State::disconnecting, State::idle, State::preparing,
                                         State::connecting, State::connected}));
  const QStringList once = kSequence + QStringList{"isRunning"} + kProbePassed;
  EXPECT_EQ(Calls(), once + kStopAndWait + once);
  const std::vector<json> starts = StartArguments();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["apps_filter_mode"], "allow");
  EXPECT_EQ(starts[0]["selected_apps"], json::array());
  EXPECT_EQ(starts[1]["apps_filter_mode"], "disallow");
  EXPECT_EQ(starts[1]["selected_apps"], json::array({"C:/c.exe"}));
  // The restart makes its access check again.
  EXPECT_EQ(backend_.Requests("POST", kAccessPath).size(), 2u);
  EXPECT_EQ(provider_->appsFilterMode(), "disallow");
  EXPECT_EQ(provider_->selectedApps(), QStringList{"C:/c.exe"});
  EXPECT_EQ(programs, 1);
}

// The temporary key session through the holder: with no server yet it loads the fastest from
// its server list, starts without the access check, and stops the tunnel when its time is up.
// The usage counting begins with the connection and ends with its stop.
TEST_F(VpnConnectionTest, ATemporarySessionThroughTheHolderEndsItsTunnelOnTime) {
  // The latency test connects to it: a closed port on this machine.
  const std::shared_ptr<VpnServer> server = Server(1);
  server->host = QStringLiteral("127.0.0.1");
  server->port = testing::ClosedPort();
  ServeServers({server});
  Script(
      {{"isRunning", {Running(false), Running(true), Running(true), Running(true), Running(false)}},
       {"runHelper", {HelperOk()}},
       {"tunnelState", {TunnelUp()}},
       {"trafficStats", {Counter(100), Counter(5100)}}});
  backend_.SetReply("POST", "/api/device/usage",
                    FakeReply{200, "{\"download_bytes\":5,\"upload_bytes\":6}"});
  ownParts_ = true;
  MakeProvider();
  ASSERT_EQ(provider_->currentServer(), nullptr);
  DeviceUsageProvider usage(DeviceIdentityService(preferences_, identity_.channel, kScale),
                            provider_->apiService(), clock_, kScale);
  provider_->setDeviceUsageProvider(&usage);

  // Scaled to 1 s: long enough for the usage session's first load to end before the timer does.
  EXPECT_TRUE(Await(provider_->startTemporaryVpnForKey(20s)));
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_EQ(provider_->currentServer()->id, 1);
  EXPECT_TRUE(provider_->tempSessionActive());
  EXPECT_EQ(provider_->temporarySession().tempSessionTimer(), 20s);
  EXPECT_TRUE(backend_.Requests("POST", kAccessPath).empty());
  ASSERT_TRUE(WaitUntil([&] { return usage.sessionActive(); }, 5s));

  // Twenty seconds, scaled.
  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::idle; }, 5s));
  EXPECT_FALSE(provider_->tempSessionActive());
  EXPECT_FALSE(provider_->isVpnRunning());
  EXPECT_FALSE(usage.sessionActive());
  EXPECT_EQ(Calls(), kSequence + QStringList{"isRunning"} + kProbePassed + kStopAndWait);
}

// The first server's tunnel carries nothing: its profile cools, the second server connects.
TEST_F(VpnConnectionTest, WalksThePlanPastAProfileWhoseProbeFails) {
  Script({{"isRunning",
           {Running(false), Running(true), Running(true), Running(true), Running(false),
            Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp(false), TunnelUp()}},
          {"getXrayLastError", {Ok("failed to dial 192.0.2.1:443")}},
          {"trafficStats", {Counter(0), Counter(4096)}}});
  MakeProvider();
  Await(Start());

  const QStringList probeFailed = {"isRunning", "tunnelState", "getXrayLastError", "isRunning"};
  EXPECT_EQ(Calls(), kSequence + probeFailed + kStopAndWait + kSequence + QStringList{"isRunning"} +
                         kProbePassed);
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_EQ(provider_->currentServer()->id, 2);
  EXPECT_TRUE(Cooling(1));
  EXPECT_FALSE(Cooling(2));
  EXPECT_EQ(provider_->connectionPlan().rememberedServerId(), 2);
  // One snapshot of the rules for every attempt.
  EXPECT_EQ(appRulesReads_, 1);
  const std::vector<json> starts = StartArguments();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["selected_apps"], starts[1]["selected_apps"]);
  EXPECT_TRUE(Reports(0).empty());
}

struct FailureCase {
  const char* name;
  ::tovi::app::Script script;
  QStringList calls;
  State state;
  const char* error;
  std::vector<bool> cooling;  // servers 1 and 2
  // The report's type and the start of its message; none: no report.
  std::optional<std::pair<std::string, std::string>> report;
};

TEST_F(VpnConnectionTest, FailuresEndAsThePlanSays) {
  const QStringList probeFailed = {"isRunning", "tunnelState", "getXrayLastError", "isRunning"};
  const std::vector<FailureCase> cases = {
      {"the route step fails locally: no cooldown, no failover",
       {{"isRunning", {Running(false), Running(true), Running(false)}},
        {"runHelper", {ScriptedVpnReply::error("LOCAL_NETWORK_FAILED", "no default route")}}},
       kSequence + kStopAndWait,
       State::error,
       "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet connection and "
       "try again.",
       {false, false},
       std::pair<std::string, std::string>{
           "vpn_connect_failed",
           "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet connection "
           "and try again. | selected=1 manual=false attempts=1\n#1 server=1 transport=raw "
           "fragment=off start_error=VpnChannelException native_code=helperStartFailed "
           "native=\"PlatformException(code=LOCAL_NETWORK_FAILED, details=no default "
           "route)\""}},
      {"the adapter never comes up: the adapter text, no cooldown",
       {{"isRunning",
         {Running(false), Running(true), Running(false), Running(true), Running(false)}},
        {"runHelper", {Ok({{"ok", false}, {"exitCode", 3}, {"message", "no adapter"}})}}},
       kSequence + kStopAndWait + QStringList{"start", "isRunning", "runHelper"} + kStopAndWait +
           kStopAndWait,
       State::error,
       "The Windows VPN adapter could not be created. Please retry the connection.",
       {false, false},
       std::pair<std::string, std::string>{
           "vpn_connect_failed",
           "The Windows VPN adapter could not be created. Please retry the connection. | "
           "selected=1 manual=false attempts=1\n#1 server=1 transport=raw fragment=off "
           "start_error=VpnChannelException native_code=helperStartFailed"}},
      {"the service is missing: no stop, no cooldown",
       {{"stop", {ScriptedVpnReply::error("SERVICE_UNAVAILABLE", "OpenService failed")}}},
       {"stop"},
       State::error,
       "",  // the install text, checked below
       {false, false},
       std::pair<std::string, std::string>{"vpn_connect_failed", ""}},
      {"permission denied: no stop, no cooldown, no report",
       {{"isRunning", {Running(false)}},
        {"start", {ScriptedVpnReply::error("PERMISSION_DENIED", "not the owner")}}},
       {"stop", "isRunning", "start"},
       State::error,
       "The application does not have permission to control the VPN.",
       {false, false},
       std::nullopt},
      {"the engine's own end cools nothing, a probe failure cools: both in the report",
       {{"isRunning",
         {Running(false), Running(false), Running(false), Running(true), Running(true),
          Running(true), Running(false)}},
        {"start", {ScriptedVpnReply::error("ENGINE_FAILED", "core exited"), Ok()}},
        {"runHelper", {HelperOk()}},
        {"tunnelState", {TunnelUp(false)}},
        {"getXrayLastError", {Ok("dial tcp: connection refused")}}},
       QStringList{"stop", "isRunning", "start"} + kStopAndWait + kSequence + probeFailed +
           kStopAndWait,
       State::error,
       "The VPN server refused the connection.",
       {false, true},
       std::pair<std::string, std::string>{
           "vpn_connect_failed",
           "The VPN server refused the connection. | selected=1 manual=false attempts=2\n#1 "
           "server=1 transport=raw fragment=off start_error=VpnChannelException "
           "native_code=engineStartFailed native=\"PlatformException(code=ENGINE_FAILED, "
           "details=core exited)\"\n#2 server=2 transport=raw fragment=off "
           "tunnel_check_failed probe=\"Windows VPN adapter absent or down\" xray=\"dial tcp: "
           "connection refused\""}},
      {"the last start fails: the exception report; the engine's own end cools nothing",
       {{"isRunning", {Running(false)}},
        {"start", {ScriptedVpnReply::error("ENGINE_FAILED", "core exited")}}},
       QStringList{"stop", "isRunning", "start"} + kStopAndWait +
           QStringList{"stop", "isRunning", "start"} + kStopAndWait + kStopAndWait,
       State::error,
       kStopFailedText,
       {false, false},
       std::pair<std::string, std::string>{
           "vpn_start_exception",
           "server=2 error=VpnChannelException native_code=engineStartFailed "
           "native=\"PlatformException(code=ENGINE_FAILED, details=core exited)\""}},
      {"the host's pipe time-out: stopped (the service may still finish the start), nothing "
       "cooled, then the next server",
       {{"isRunning", {Running(false), Running(false), Running(false), Running(true)}},
        {"start",
         {ScriptedVpnReply::error("TIMEOUT", "zuroririzad pipe operation failed. Error=1460"),
          Ok()}},
        {"runHelper", {HelperOk()}},
        {"tunnelState", {TunnelUp()}},
        {"trafficStats", {Counter(0), Counter(9000)}}},
       QStringList{"stop", "isRunning", "start"} + kStopAndWait + kSequence +
           QStringList{"isRunning"} + kProbePassed,
       State::connected,
       nullptr,
       {false, false},
       std::nullopt},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Script(c.script);
    MakeProvider();
    Await(Start());

    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(provider_->viewState(), c.state);
    if (c.error == nullptr) {
      EXPECT_FALSE(provider_->error().has_value());
    } else if (*c.error != '\0') {
      EXPECT_EQ(provider_->errorText(), QString::fromUtf8(c.error));
    } else {
      EXPECT_EQ(provider_->errorText(), QString::fromUtf8(kVpnServiceUnavailableMessage));
    }
    EXPECT_EQ(Cooling(1), c.cooling[0]);
    EXPECT_EQ(Cooling(2), c.cooling[1]);
    if (c.state != State::connected) ExpectStopped();
    const auto reports = Reports(c.report ? 1 : 0);
    if (!c.report) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, c.report->first);
    EXPECT_EQ(reports[0].second.substr(0, c.report->second.size()), c.report->second);
  }
}

struct PreCheckCase {
  const char* name;
  bool internet;
  std::optional<FakeReply> access;
  std::optional<FakeReply> registration;
  const char* status;  // the stored registration status
  bool clientIdStored;
  QStringList calls;
  std::vector<State> states;
  const char* error;                  // none: no error text
  std::optional<std::string> report;  // the start of a "vpn_start_exception" report
  std::size_t registrations;
};

// What ends a start before or at its first native step, and the client id's one registration.
TEST_F(VpnConnectionTest, PreChecksAndTheClientId) {
  const QStringList connected = kSequence + QStringList{"isRunning"} + kProbePassed;
  const std::vector<State> toConnected = {State::preparing, State::connecting, State::connected};
  const std::vector<PreCheckCase> cases = {
      {"no internet: nothing started, and nothing will retry: the user is told to connect",
       false,
       std::nullopt,
       std::nullopt,
       "full",
       true,
       {},
       {State::preparing, State::error},
       "No internet connection. Please connect again when you are online.",
       std::nullopt,
       0},
      {"access denied: the backend's text, nothing started",
       true,
       FakeReply{200, R"({"can_start":false,"reason":"no_plan","message":"A plan is needed."})"},
       std::nullopt,
       "full",
       true,
       {},
       {State::preparing, State::error},
       "A plan is needed.",
       std::nullopt,
       0},
      {"a partial registration: registered once, then connected", true, std::nullopt, std::nullopt,
       "partial", true, connected, toConnected, nullptr, std::nullopt, 1},
      {"a registration of an earlier version (no status) is usable", true, std::nullopt,
       std::nullopt, "", true, connected, toConnected, nullptr, std::nullopt, 0},
      {"no client id after the registration: not ready, never another id",
       true,
       std::nullopt,
       FakeReply{500, R"({"message":"down"})"},
       "full",
       false,
       kStopAndWait,
       {State::preparing, State::error},
       nullptr,
       std::string("server=1 error="),
       3},
  };
  for (const PreCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    tools::InstallDemo(backend_);
    if (c.access) backend_.SetReply("POST", kAccessPath, *c.access);
    if (c.registration) backend_.SetReply("POST", kRegisterPath, *c.registration);
    preferences_->setValue(QStringLiteral("device_registration_status"),
                           SecurityKey::encodeWithKey(QString::fromUtf8(c.status)));
    if (*c.status == '\0') preferences_->remove(QStringLiteral("device_registration_status"));
    secure_->values.clear();
    if (c.clientIdStored) {
      secure_->values.insert(QStringLiteral("device_xray_client_uuid"),
                             QString::fromLatin1(testing::kRegisteredClientId));
    }
    servers_->servers = {Server(1)};
    Script({{"isRunning", {Running(false), Running(true)}},
            {"runHelper", {HelperOk()}},
            {"tunnelState", {TunnelUp()}},
            {"trafficStats", {Counter(0), Counter(9000)}}});
    MakeProvider(kScale, c.internet);
    Await(Start());

    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(states_, c.states);
    if (c.error) {
      EXPECT_EQ(provider_->errorText(), QString::fromUtf8(c.error));
    }
    if (c.states.back() != State::connected) ExpectStopped();
    EXPECT_EQ(backend_.Requests("POST", kRegisterPath).size(), c.registrations);
    const auto reports = Reports(c.report ? 1 : 0);
    ASSERT_EQ(reports.size(), c.report ? 1u : 0u);
    if (c.report) {
      EXPECT_EQ(reports[0].first, "vpn_start_exception");
      EXPECT_EQ(reports[0].second.substr(0, c.report->size()), *c.report);
    }
  }
}

// An encrypted store that loses what it is given.
class ForgetfulSecureStore : public testing::MemorySecureStore {
 public:
  QCoro::Task<void> write(QString key, QString value) override {
    (void)key;
    (void)value;
    co_return;
  }
};

// The registration completes, yet no client id can be read back: the start refuses to go on
// with any other id.
TEST_F(VpnConnectionTest, NoUsableClientIdAfterTheRegistrationIsNotReady) {
  servers_->servers = {Server(1)};
  bootstrapStore_ = std::make_shared<ForgetfulSecureStore>();
  Script({});
  MakeProvider();
  LogCapture log;
  Await(Start());
  EXPECT_EQ(backend_.Requests("POST", kRegisterPath).size(), 1u);
  // The server is set by then: the native side is stopped.
  EXPECT_EQ(Calls(), kStopAndWait);
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_EQ(provider_->errorText(), "The VPN account is not ready. Please try again.");
  EXPECT_TRUE(log.all().contains(
      "Device bootstrap returned without a usable VPN UUID: status=full, hasUuid=false."));
  EXPECT_TRUE(log.all().contains("refusing shared user/server UUID fallback."));
  const auto reports = Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "vpn_start_exception");
  EXPECT_EQ(reports[0].second,
            "server=1 error=VpnChannelException native_code=invalidNativeResponse "
            "native=\"No active VPN client UUID found.\"");
}

TEST_F(VpnConnectionTest, ASecondStartWhileOneRunsIsIgnored) {
  servers_->servers = {Server(1)};
  Script({{"isRunning", {Running(false), Running(true)}},
          {"start", {Ok(nullptr, 300ms)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(0), Counter(9000)}}});
  MakeProvider();
  LogCapture log;
  QCoro::Task<void> first = Start();
  Await(Start());
  EXPECT_TRUE(log.all().contains("startVpn ignored: another start is already in progress"));
  Await(std::move(first));
  Await(Start());
  EXPECT_TRUE(log.all().contains("startVpn ignored: VPN is already running"));
  EXPECT_EQ(Calls(), kSequence + QStringList{"isRunning"} + kProbePassed);
  EXPECT_EQ(provider_->viewState(), State::connected);
}

// The cancel's stop waits for the lifecycle lock: it reaches the service once the start
// sequence under way has ended, and the start's own stop after the cancel shares it.
TEST_F(VpnConnectionTest, CancelDuringASlowStartStopsOnceAfterIt) {
  servers_->servers = {Server(1)};
  Script({{"isRunning", {Running(false), Running(true), Running(false)}},
          {"start", {Ok(nullptr, 600ms)}},
          {"runHelper", {HelperOk()}}});
  MakeProvider();
  Await(provider_->cancelConnection());  // nothing to cancel
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_TRUE(states_.empty());

  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return Calls().contains("start"); }));
  QCoro::Task<void> cancel = provider_->cancelConnection();
  // A second cancel while the first waits does nothing.
  Await(provider_->cancelConnection());
  Await(std::move(cancel));
  Await(std::move(start));

  EXPECT_EQ(Calls(), kSequence + kStopAndWait);
  EXPECT_EQ(states_, (std::vector<State>{State::preparing, State::connecting, State::disconnecting,
                                         State::idle}));
  EXPECT_FALSE(provider_->error().has_value());
  ExpectStopped();
  EXPECT_FALSE(Cooling(1));
  EXPECT_TRUE(CompleteLine().endsWith(" state=idle cancelled=true"));
  EXPECT_TRUE(Reports(0).empty());
}

TEST_F(VpnConnectionTest, StopDuringAStartWaitsForTheLockAndStopsOnce) {
  servers_->servers = {Server(1)};
  Script({{"isRunning", {Running(false), Running(true), Running(false)}},
          {"start", {Ok(nullptr, 600ms)}},
          {"runHelper", {HelperOk()}}});
  MakeProvider();
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return Calls().contains("start"); }));
  QCoro::Task<void> stop = provider_->stopVpn();
  EXPECT_TRUE(provider_->cancelRequested());
  // A stop already under way: returns at once.
  Await(provider_->stopVpn());
  EXPECT_EQ(Calls(), (QStringList{"stop", "isRunning", "start"}));
  Await(std::move(stop));
  Await(std::move(start));

  // The stop reached the service after the sequence's last step; one stop in all.
  EXPECT_EQ(Calls(), kSequence + kStopAndWait);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  ExpectStopped();
}

TEST_F(VpnConnectionTest, StopWhileConnectedAndItsFailure) {
  servers_->servers = {Server(1)};
  Script(
      {{"isRunning", {Running(false), Running(true), Running(true), Running(true), Running(false)}},
       {"stop", {Ok(), Ok(), ScriptedVpnReply::error("NATIVE_FAILURE", "busy")}},
       {"runHelper", {HelperOk()}},
       {"tunnelState", {TunnelUp()}},
       {"trafficStats", {Counter(0), Counter(9000)}}});
  MakeProvider();
  Await(Start());
  ASSERT_EQ(provider_->viewState(), State::connected);
  const qsizetype before = Calls().size();
  Await(provider_->stopVpn());
  EXPECT_EQ(Calls().mid(before), kStopAndWait);
  EXPECT_EQ(provider_->viewState(), State::idle);
  ExpectStopped();
  EXPECT_EQ(provider_->connectionTime(), "00:00");
  EXPECT_FALSE(provider_->startGraceUntil().has_value());
  EXPECT_FALSE(provider_->sessionStore().savedServerId().has_value());

  // A stop that fails leaves the error state and passes the failure on.
  EXPECT_THROW(Await(provider_->stopVpn()), VpnChannelException);
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_EQ(provider_->errorText(), "The VPN engine could not be stopped safely.");
}

TEST_F(VpnConnectionTest, StopWithoutAServerIsOneStopCall) {
  Script({});
  MakeProvider();
  // The watchdog's own stop on lost internet keeps what the watchdog set.
  provider_->_setStartGraceUntil(clock_->monotonicNow());
  Await(provider_->stopVpn(true, false));
  EXPECT_EQ(Calls(), QStringList{"stop"});
  EXPECT_EQ(states_, (std::vector<State>{State::disconnecting, State::idle}));
  EXPECT_TRUE(provider_->startGraceUntil().has_value());
  Await(provider_->stopVpn());
  EXPECT_FALSE(provider_->startGraceUntil().has_value());
}

// The watchdog runs from each successful connect with a fresh run and its first idle probe 45 to
// 75 s on. Its own stop on a lost physical network keeps it (and its wish to reconnect); a stop
// or a cancel by the user ends it and the reconnection, and nothing reconnects afterwards.
TEST_F(VpnConnectionTest, TheWatchdogFollowsTheConnectionAndTheUsersStopEndsIt) {
  const struct {
    const char* name;
    bool cancel;
  } cases[] = {{"user stop", false}, {"cancel of the user's next start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    physicalUp_ = true;
    watchdogScale_ = kScale;
    servers_->servers = {Server(1)};
    Script({{"isRunning",
             {Running(false), Running(true), Running(true), Running(true), Running(false)}},
            {"runHelper", {HelperOk()}},
            {"tunnelState", {TunnelUp()}},
            {"trafficStats", {Counter(100), Counter(5100)}}});
    MakeProvider();
    InternetWatchdog& watchdog = provider_->internetWatchdog();
    provider_->startInternetWatchdog(std::nullopt);  // as the home screen's start-up does
    ASSERT_TRUE(watchdog.running());
    EXPECT_EQ(watchdog.period(), 750ms);

    Await(Start());
    ASSERT_EQ(provider_->viewState(), State::connected);
    EXPECT_TRUE(watchdog.running());
    ASSERT_TRUE(watchdog.nextActiveProbeAt());
    EXPECT_GE(*watchdog.nextActiveProbeAt(), clock_->monotonicNow() + 45s);
    EXPECT_LE(*watchdog.nextActiveProbeAt(), clock_->monotonicNow() + 75s);
    const qsizetype connected = Calls().size();

    // Two looks with the physical network down: the watchdog's own stop.
    physicalUp_ = false;
    states_.clear();
    ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 5s));
    EXPECT_EQ(states_,
              (std::vector<State>{State::disconnecting, State::idle, State::reconnectRequired}));
    EXPECT_EQ(Calls().mid(connected), kStopAndWait);
    EXPECT_FALSE(provider_->error().has_value());
    EXPECT_TRUE(watchdog.running());
    EXPECT_TRUE(watchdog.autoReconnectWanted());
    ExpectStopped();

    if (c.cancel) {
      servers_->refreshDelay = 300ms;
      const int refreshes = servers_->refreshCalls;
      QCoro::Task<void> start = Start();
      ASSERT_TRUE(WaitUntil([&] { return servers_->refreshCalls > refreshes; }));
      Await(provider_->cancelConnection());
      Await(std::move(start));
    } else {
      Await(provider_->stopVpn());
    }
    EXPECT_EQ(provider_->viewState(), State::idle);
    EXPECT_FALSE(watchdog.running());
    EXPECT_FALSE(watchdog.autoReconnectWanted());
    EXPECT_EQ(watchdog.autoReconnectAttempts(), 0);
    // The internet comes back: nothing reconnects.
    physicalUp_ = true;
    const qsizetype stopped = Calls().size();
    const int looks = physicalChecks_;
    WaitUntil([] { return false; }, 1600ms);
    EXPECT_EQ(Calls().size(), stopped);
    EXPECT_EQ(physicalChecks_, looks);
    EXPECT_EQ(provider_->viewState(), State::idle);
  }
}

// Three failed looks in a row, the death confirmed by the engine state, the counters and a
// second probe: the server cooled, the tunnel stopped with the watchdog kept, the backend told,
// and the holder asks for a reconnect.
TEST_F(VpnConnectionTest, AConfirmedDeadTunnelStopsAndAsksForAReconnect) {
  watchdogScale_ = kScale;
  servers_->servers = {Server(1)};
  Script({{"isRunning",
           {Running(false), Running(true), Running(true), Running(true), Running(true),
            Running(false)}},
          {"runHelper", {HelperOk()}},
          // The connect's probe sees the adapter up; every later probe finds it down.
          {"tunnelState", {TunnelUp(), TunnelUp(), TunnelUp(false)}},
          {"trafficStats", {Counter(100), Counter(5100)}},
          {"getXrayLastError", {Ok("dial tcp 192.0.2.1:443: i/o timeout")}}});
  MakeProvider();
  Await(Start());
  ASSERT_EQ(provider_->viewState(), State::connected);
  const qsizetype connected = Calls().size();
  QStringList atReconnect;
  QObject::connect(provider_.get(), &VpnProvider::viewStateChanged, [&] {
    if (provider_->viewState() == State::reconnectRequired) atReconnect = Calls().mid(connected);
  });
  // Past the start's grace and the first probe window.
  clock_->advance(100s);

  ASSERT_TRUE(WaitUntil([&] { return provider_->viewState() == State::reconnectRequired; }, 10s));
  EXPECT_EQ(atReconnect, (QStringList{// The first look: idle counters, the window due, a probe.
                                      "trafficStats", "trafficStats", "tunnelState",
                                      // Suspicious: a probe at once, twice.
                                      "tunnelState", "tunnelState",
                                      // The confirmation.
                                      "isRunning", "trafficStats", "trafficStats", "tunnelState",
                                      "trafficStats", "trafficStats",
                                      // The stop.
                                      "getXrayLastError", "stop", "isRunning"}));
  EXPECT_EQ(provider_->errorText(), "VPN tunnel lost internet");
  ExpectStopped();
  EXPECT_TRUE(provider_->connectionPlan()._isServerTemporarilyBad(1));
  EXPECT_TRUE(provider_->internetWatchdog().running());
  EXPECT_TRUE(provider_->internetWatchdog().autoReconnectWanted());
  // The running access check asked once.
  EXPECT_EQ(backend_.Requests("POST", kAccessPath).size(), 2u);
  const auto reports = Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "vpn_tunnel_dead");
  EXPECT_EQ(reports[0].second,
            "server=1 host=192.0.2.1 connectedFor=100s xray=\"dial tcp 192.0.2.1:443: i/o "
            "timeout\"");
  Await(provider_->stopVpn());
  EXPECT_FALSE(provider_->internetWatchdog().running());
}

// A hidden or minimised window draws no frame: each of the start's three waits for one ends at
// its bound.
TEST_F(VpnConnectionTest, FrameWaitsAreBounded) {
  servers_->servers = {Server(1)};
  Script({{"isRunning", {Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(0), Counter(9000)}}});
  int frames = 0;
  MakeProvider(kScale, true, [&frames]() -> QCoro::Task<void> {
    ++frames;
    co_await QCoro::sleepFor(10s);
  });
  QElapsedTimer timer;
  timer.start();
  Await(Start());
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_EQ(frames, 3);
  // Each bound is a precise timer: never early.
  EXPECT_GE(timer.elapsed(), 3 * 250);
  EXPECT_LT(timer.elapsed(), 3000);
}

TEST_F(VpnConnectionTest, TheWatchdogsProbeLogsItsOutcome) {
  Script({{"tunnelState", {TunnelUp(false)}}});
  MakeProvider();
  LogCapture log;
  EXPECT_FALSE(Await(provider_->tunnelCheck()->checkWindowsTunnelWatchdog("192.0.2.1")));
  EXPECT_TRUE(log.all().contains(
      "V2RayChannel Windows watchdog validation: strictOk=false, serverHost=192.0.2.1"));
  const VpnTunnelCheck::Result strict =
      Await(provider_->tunnelCheck()->checkWindowsTunnel("192.0.2.1"));
  EXPECT_FALSE(strict.ok);
  EXPECT_EQ(strict.detail, "Windows VPN adapter absent or down");
}

// A cancel while the start refreshes its server waits for no backend: the start gives up at
// once, the holder is idle with no error, and the refresh's late end changes nothing.
TEST_F(VpnConnectionTest, ACancelWaitsForNoBackend) {
  servers_->servers = {Server(1)};
  servers_->refreshDelay = 900ms;
  Script({});
  MakeProvider();
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return servers_->refreshCalls == 1; }));
  const auto began = std::chrono::steady_clock::now();
  Await(provider_->cancelConnection());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 600ms);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_FALSE(provider_->startInProgress());
  // No server yet: one plain stop.
  EXPECT_EQ(Calls(), QStringList{"stop"});
  Await(std::move(start));
  WaitUntil([] { return false; }, 1200ms);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_EQ(Calls(), QStringList{"stop"});
}

// The safety net ends the start while the native start still runs; a new start follows at once.
// The abandoned plan, once its call returns, neither goes on nor stops the new start's tunnel.
TEST_F(VpnConnectionTest, SafetyNetAbandonsThePlanWithoutTouchingALaterStart) {
  servers_->servers = {Server(1)};
  // The first native start answers only once the net has given up and the next start is made.
  constexpr char kNextStart[] = "the next start is made";
  Script({{"isRunning", {Running(false), Running(true), Running(false), Running(true)}},
          {"start", {Ok().heldUntil(kNextStart), Ok()}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(0), Counter(9000)}}});
  // 360 s become 3.6 s; the channel keeps its own limits (the start call's 85 s), so that only
  // the net can end the first start.
  MakeProvider(TimeScale{0.01}, true, {}, TimeScale{});
  QElapsedTimer timer;
  timer.start();
  Await(Start());
  EXPECT_GE(timer.elapsed(), 3600 * 95 / 100);
  EXPECT_EQ(provider_->viewState(), State::idle);
  EXPECT_FALSE(provider_->error().has_value());
  EXPECT_FALSE(provider_->startInProgress());
  EXPECT_EQ(Calls(), (QStringList{"stop", "isRunning", "start"}));

  QCoro::Task<void> next = Start();
  host_->happened(kNextStart);
  Await(std::move(next));
  // Sent as the net gave up, before the holder went idle (it reached the service behind the
  // held start).
  EXPECT_TRUE(CompleteLine().endsWith(" state=connecting cancelled=true"));
  EXPECT_EQ(Calls(), kSequence + kSequence + QStringList{"isRunning"} + kProbePassed);
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_TRUE(provider_->isVpnRunning());
  // The abandoned plan ends quietly.
  WaitUntil([] { return false; }, 200ms);
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_EQ(Calls().count("stop"), 2);
}

// A cancel or a stop during the access check: its native stop answers after 1 s, the cancelled
// start ends idle on its own at once and lets the user start again. The tail of that stop
// leaves the later start alone: its states, its outcome, its watchdog, its saved state and its
// usage session.
TEST_F(VpnConnectionTest, ALateStopTailLeavesALaterStartAlone) {
  const struct {
    const char* name;
    bool cancel;
  } cases[] = {{"cancel", true}, {"stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    servers_->servers = {Server(1)};
    // The first access request is answered once the cancelled start has ended; the end's
    // native stop once the later start is connecting, so that its tail runs while that start
    // goes on.
    testing::HeldReply access(FakeReply{200, R"({"can_start":true,"reason":"ok","message":""})"});
    access.Serve(backend_, "POST", kAccessPath);
    static constexpr char kLaterStartConnecting[] = "the later start is connecting";
    Script({{"stop", {Ok().heldUntil(kLaterStartConnecting), Ok()}},
            {"isRunning", {Running(false), Running(true)}},
            {"runHelper", {HelperOk()}},
            {"tunnelState", {TunnelUp()}},
            {"trafficStats", {Counter(100), Counter(5100)}}});
    // The channel's own limits: the held stop must not end at a shrunk one.
    MakeProvider(kScale, true, {}, TimeScale{});
    DeviceUsageProvider usage(DeviceIdentityService(preferences_, identity_.channel, kScale),
                              provider_->apiService(), clock_, kScale);
    provider_->setDeviceUsageProvider(&usage);

    QCoro::Task<void> first = Start();
    ASSERT_TRUE(WaitUntil([&] { return access.Arrived() == 1u; }));
    QCoro::Task<void> end = c.cancel ? provider_->cancelConnection() : provider_->stopVpn();
    Await(std::move(first));
    ASSERT_EQ(provider_->viewState(), State::idle);
    // The stop is out, and stays so.
    ASSERT_TRUE(WaitUntil([&] { return Calls() == QStringList{"stop"}; }));
    access.Release();

    states_.clear();
    const QMetaObject::Connection connecting =
        QObject::connect(provider_.get(), &VpnProvider::viewStateChanged, [this] {
          if (provider_->viewState() == State::connecting) host_->happened(kLaterStartConnecting);
        });
    Await(Start());
    QObject::disconnect(connecting);
    Await(std::move(end));
    // Whatever the stop's tail would still do has happened by now.
    WaitUntil([] { return false; }, 600ms);

    EXPECT_EQ(states_, (std::vector<State>{State::preparing, State::connecting, State::connected}));
    EXPECT_EQ(provider_->viewState(), State::connected);
    EXPECT_TRUE(provider_->isVpnRunning());
    EXPECT_FALSE(provider_->error().has_value());
    EXPECT_TRUE(provider_->clockRunning());
    EXPECT_TRUE(provider_->internetWatchdog().running());
    EXPECT_EQ(provider_->sessionStore().savedServerId(), 1);
    EXPECT_TRUE(WaitUntil([&] { return usage.sessionActive(); }, 5s));
    EXPECT_EQ(Calls(), QStringList{"stop"} + kSequence + QStringList{"isRunning"} + kProbePassed);
    provider_->setDeviceUsageProvider(nullptr);
  }
}

// Every profile cools down: cooldowns alone never empty the plan, the cooling profile is tried
// (and here connects, which lifts its cooldown).
TEST_F(VpnConnectionTest, CooldownsAloneNeverEmptyThePlan) {
  servers_->servers = {Server(1)};
  Script({{"isRunning", {Running(false), Running(true)}},
          {"runHelper", {HelperOk()}},
          {"tunnelState", {TunnelUp()}},
          {"trafficStats", {Counter(100), Counter(5100)}}});
  MakeProvider();
  const QString key = WindowsProfile::key(1, QStringLiteral("raw"), QString());
  provider_->connectionPlan().profileCooldowns().mark(key);
  Await(Start());
  EXPECT_EQ(Calls(), kSequence + QStringList{"isRunning"} + kProbePassed);
  EXPECT_EQ(provider_->viewState(), State::connected);
  EXPECT_FALSE(provider_->connectionPlan().profileCooldowns().contains(key));
  EXPECT_TRUE(Reports(0).empty());
}

// The holder goes while its start waits for the service: the start ends without touching it.
TEST_F(VpnConnectionTest, AStartOutlivesItsHolderQuietly) {
  servers_->servers = {Server(1)};
  // The native start answers once the holder has gone.
  constexpr char kHolderGone[] = "the holder has gone";
  Script({{"isRunning", {Running(false), Running(true)}},
          {"start", {Ok().heldUntil(kHolderGone)}},
          {"runHelper", {HelperOk()}}});
  // The channel's own limits: shrunk, a loaded machine's answer to its engine check came after
  // one, and the channel rolled its start back.
  MakeProvider(kScale, true, {}, TimeScale{});
  QCoro::Task<void> start = Start();
  ASSERT_TRUE(WaitUntil([&] { return Calls().contains("start"); }));
  provider_.reset();
  host_->happened(kHolderGone);
  Await(std::move(start));
  WaitUntil([] { return false; }, 300ms);
  // The channel finishes its sequence; nothing follows it.
  EXPECT_EQ(Calls(), kSequence);
}

TEST(VpnConnectionStartTextTest, ProxyCoreErrorsToUserTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"REALITY: processed invalid connection; verification failed",
       "The VPN server security verification failed."},
      {"dial tcp 192.0.2.1:443: connect: Connection refused",
       "The VPN server refused the connection."},
      {"i/o timeout", "The VPN server did not respond in time."},
      {"context deadline exceeded", "The VPN server did not respond in time."},
      {"invalid user 7f3c", "The VPN account was rejected by the server."},
      {"failed to dial WebSocket", "The VPN could not reach the selected server."},
      {"something else", "The VPN engine started, but the secure tunnel could not connect."},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(VpnConnectionStart::_friendlyXrayError(QString::fromUtf8(text)),
              QString::fromUtf8(message))
        << text;
  }
}

}  // namespace
}  // namespace tovi::app
