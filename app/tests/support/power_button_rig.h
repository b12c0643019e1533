// The power button over the real connection holder: the host's real "v2ray" bridge with a
// scripted service (which can hold `start` and `stop` unanswered), the fake backend over HTTPS
// for the internet check, the access gate, the device registration and the server list, the
// stand-in curl for the tunnel probe, and a real snack-bar service. Shared by the controller's
// tests and the screen tests.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/vpn_access_gate.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/vpn_provider.h"
#include "providers/windows_tunnel_check.h"
#include "scripted_identity_channel.h"
#include "scripted_start.h"
#include "scripted_vpn_host.h"
#include "services/auth_service.h"
#include "services/device_bootstrap_service.h"
#include "test_clock.h"
#include "ui/connect/power_button_controller.h"
#include "ui/connect/power_button_services.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/json_value.h"
#include "vpn_test_parts.h"

namespace tovi::app::testing {

// Builds a working power button controller with scripted surroundings and records what it shows
// and reports. The constructor first prepares the backend's answers, the curl reply files and the
// stored device data, then Make() builds the provider, the access gate, the button's services and
// the controller over them, each on top of the one before. The constructor scripts no service
// answers, so a test that connects calls ScriptConnect() first, and changes the access answer with
// Allow() or Refuse(). Afterwards the test reads the outcome from the reports, the snack-bar
// records and the request counts.
class PowerButtonRig {
 public:
  struct Report {
    QString type;
    QString message;
    std::optional<int> status;
  };
  struct SnackBarRecord {
    QString text;
    QString actionLabel;
  };

  static constexpr char kAccessPath[] = "/api/device/access-status";
  static constexpr char kRegisterPath[] = "/api/device/register";
  static constexpr char kServersPath[] = "/api/vpn/servers";

  // curl: the stand-in curl program; scale shrinks the holder's and the channel's fixed waits.
  // online: what the reachability probe answers (a dropped request is then "no internet");
  // channelScale: the channel's own limits (none: scale).
  PowerButtonRig(const QString& curl, TimeScale scale, bool online = true,
                 std::optional<TimeScale> channelScale = std::nullopt)
      : online(std::make_shared<FakeNetworkService>(online)),
        curl_(curl),
        scale_(scale),
        channelScale_(channelScale.value_or(scale)) {
    // The variable belongs to the whole process and passes to the programs it starts, so only one
    // rig may live at a time: a second would redirect the first one's curl, and the destructor of
    // either unsets it.
    qputenv("TOVI_STAND_IN_CURL_DIR", curlFolder_.path().toUtf8());
    for (const QString& url : Endpoints()) CurlReply(url, QStringLiteral("198.19.0.1 204"));
    testing::ServeDirectCheckOnline(backend);
    tools::InstallDemo(backend);
    // Both stores are filled before Make() hands them to the services, so whatever is read while
    // those are built is already there.
    testing::RegisterDevice(*preferences, *secure);
    ServeServers();
    Allow(true);
    Make();
  }
  ~PowerButtonRig() {
    // The controller holds raw pointers to the provider, the snack bars and the services, so it
    // goes first. Resetting both here, rather than leaving them to member destruction, ends them
    // while the members declared after them, such as the reports, the curl folder and the snack
    // log, still exist.
    controller.reset();
    provider.reset();
    qunsetenv("TOVI_STAND_IN_CURL_DIR");
  }

  // The one server: on loopback, on a port nothing listens on.
  static std::shared_ptr<VpnServer> Server() {
    // Each call makes a new object, so a test that changes its copy does not change the list being
    // served.
    auto server = std::make_shared<VpnServer>();
    server->id = 1;
    server->host = QStringLiteral("127.0.0.1");
    server->port = 9;
    server->name = QStringLiteral("Frankfurt 1");
    server->country = QStringLiteral("de");
    server->latency = 40;
    server->available = true;
    server->security = QStringLiteral("reality");
    server->xhttpEnabled = false;
    server->allowFragmentFallback = false;
    return server;
  }

  // The access status the backend answers from now on.
  void Allow(bool allowed, const std::string& reason = "", const std::string& message = "") {
    // A denial is still a 200 answer; only the body differs. Empty texts are left out rather than
    // sent as empty strings: Allow(false, "limit") answers {"can_start":false,"reason":"limit"}
    // with no message field.
    nlohmann::json body = {{"can_start", allowed}};
    if (!reason.empty()) body["reason"] = reason;
    if (!message.empty()) body["message"] = message;
    backend.SetReply("POST", kAccessPath, tools::FakeReply{200, body.dump()});
  }
  // A failed access request: the status with the backend's message.
  void Refuse(int status, const std::string& message) {
    backend.SetReply("POST", kAccessPath,
                     tools::FakeReply{status, nlohmann::json{{"message", message}}.dump()});
  }

  void ServeServers() {
    nlohmann::json list = nlohmann::json::array();
    // The server goes through JSON text because toJson() and the backend's body use different JSON
    // types. The served fields are therefore exactly those that toJson() writes.
    list.push_back(nlohmann::json::parse(encodeJson(Server()->toJson()).toStdString()));
    backend.SetReply("GET", kServersPath,
                     tools::FakeReply{200, nlohmann::json{{"servers", list}}.dump()});
  }

  // The service's answers for a start that connects and a stop after it. startDelay holds
  // `start` that long; stopDelay holds `stop` (the one after the connection).
  void ScriptConnect(std::chrono::milliseconds startDelay = std::chrono::milliseconds{0},
                     std::chrono::milliseconds stopDelay = std::chrono::milliseconds{0}) {
    using R = ScriptedVpnReply;
    // Two answers in order: the first stop is answered at once, and only the second waits for
    // stopDelay.
    host->script("stop", {R::ok(), R::ok(nullptr, stopDelay)});
    host->script("start", {R::ok(nullptr, startDelay)});
    host->script("logConnectionProbe", {R::ok()});
    // The order matters, as each query takes the next answer: not running at first, then running
    // three times, then stopped again.
    host->script("isRunning", {R::ok(false), R::ok(true), R::ok(true), R::ok(true), R::ok(false)});
    host->script("runHelper", {testing::HelperOk()});
    host->script(
        "tunnelState",
        {R::ok({{"present", true}, {"up", true}, {"persistent", true}, {"serviceVersion", 2}})});
    // The counters are totals, so traffic shows as the difference between two readings: 5100 - 100
    // = 5000 bytes down and 0 up.
    host->script("trafficStats", {R::ok({{"download_bytes", 100}, {"upload_bytes", 0}}),
                                  R::ok({{"download_bytes", 5100}, {"upload_bytes", 0}})});
  }

  std::vector<SnackBarRecord> Snacks() const { return snacks_->records; }
  QString LastSnack() const {
    // The check comes first because back() on an empty vector is undefined; with nothing shown yet
    // the result is a null string.
    return snacks_->records.empty() ? QString() : snacks_->records.back().text;
  }
  std::size_t AccessRequests() const { return backend.Requests("POST", kAccessPath).size(); }

  tools::FakeBackend backend;
  std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  std::shared_ptr<FakeNetworkService> online;
  ScriptedIdentityChannel identity{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  std::unique_ptr<channel::ChannelMessenger> messenger =
      std::make_unique<channel::ChannelMessenger>();
  // Holds a reference to the messenger, which is declared before it and so is destroyed after it.
  std::unique_ptr<ScriptedVpnHost> host = std::make_unique<ScriptedVpnHost>(*messenger);
  std::unique_ptr<VpnProvider> provider;
  std::unique_ptr<SnackBarService> snackBars = std::make_unique<SnackBarService>();
  std::unique_ptr<PowerButtonServices> services;
  std::unique_ptr<PowerButtonController> controller;
  std::vector<Report> reports;
  // The "Get Key" presses of a denial.
  int keyRequests = 0;

 private:
  // A QObject only so that it can be the context of the snack-bar connection: Qt drops the
  // connection when the log is destroyed, and no later change reaches freed records.
  struct SnackLog : QObject {
    std::vector<SnackBarRecord> records;
  };

  static QStringList Endpoints() {
    // The last path segment names the reply file, so it must differ between the endpoints.
    return {QStringLiteral("https://probe.test/e1"), QStringLiteral("https://probe.test/e2"),
            QStringLiteral("https://probe.test/e3")};
  }
  void CurlReply(const QString& url, const QString& output) {
    QFile file(QDir(curlFolder_.path()).filePath(url.section(QLatin1Char('/'), -1) + ".reply"));
    if (file.open(QIODevice::WriteOnly))
      file.write(QStringLiteral("0 0\n%1\n").arg(output).toUtf8());
  }
  QUrl Url(const char* path) const {
    return QUrl(QString::fromStdString(backend.BaseUrl()) + QString::fromUtf8(path));
  }

  void Make() {
    auto auth = std::make_shared<AuthService>(
        secure, QUrl(QString::fromStdString(backend.BaseUrl())), online, scale_);
    auto api = std::make_shared<ApiService>(auth, online, scale_);
    DeviceIdentityService identityService(preferences, identity.channel, scale_);
    // The lambda is a coroutine that uses its captured service after suspending, so the callable
    // must outlive the task it returns. Its copies each hold their own service, but all share one
    // preferences store.
    const auto deviceUid = [identityService]() mutable -> QCoro::Task<QString> {
      const DeviceIdentityResult device = co_await identityService.getOrCreateDeviceUid();
      co_return device.deviceUid;
    };

    VpnProvider::Parts parts = testing::VpnTestParts(*messenger, channelScale_);
    // Replaces the scale set by VpnTestParts(). With scale 0.05 and channelScale 1, the channel
    // keeps its full limits while the provider runs at 0.05.
    parts.scale = scale_;
    parts.preferences = preferences;
    parts.apiService = api;
    parts.clock = clock_;
    parts.internetCheck = std::make_unique<DirectInternetCheck>(
        DirectInternetCheck::Endpoints{Url("/trace"), Url("/ip"), Url("/generate_204"),
                                       QStringLiteral("localhost")},
        [] { return QStringLiteral("Online"); });
    // Independent of the constructor's online flag, which reaches only the auth and API services.
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.secureStore = secure;
    parts.deviceUid = deviceUid;
    parts.deviceBootstrap =
        std::make_shared<DeviceBootstrapService>(preferences, secure, identityService, api, scale_);
    parts.appRules = [] { return VpnConnectionStart::AppRules{QStringLiteral("allow"), {}}; };
    parts.tunnelCheck = std::make_shared<WindowsTunnelCheck>(
        parts.channel, [](const QString&, const QString&) {}, curl_, Endpoints());
    provider = std::make_unique<VpnProvider>(std::move(parts));

    // Made after the provider because it takes the provider's access pass. Its API factory returns
    // a new ApiService per call, all over the same auth service.
    auto gate = std::make_shared<VpnAccessGate>(
        provider->accessPass(), deviceUid,
        [this](std::shared_ptr<ScreenContext>) { ++keyRequests; },
        [auth, this] { return std::make_unique<ApiService>(auth, online, scale_); }, scale_);
    PowerButtonServices::Parts serviceParts = PowerButtonServices::over(
        gate,
        [this, identityService, api] {
          return std::make_shared<DeviceBootstrapService>(preferences, secure, identityService, api,
                                                          scale_);
        },
        nullptr, nullptr);
    // Keeps the type, message and status; the third argument is dropped.
    serviceParts.report = [this](const QString& type, const QString& message,
                                 const std::optional<QString>&, const std::optional<int>& status) {
      reports.push_back({type, message, status});
    };
    services = std::make_unique<PowerButtonServices>(std::move(serviceParts));

    // The signal also comes when no bar is left visible, so only changes that leave one showing
    // are recorded.
    QObject::connect(snackBars.get(), &SnackBarService::currentChanged, snacks_.get(), [this] {
      if (snackBars->visible())
        snacks_->records.push_back({snackBars->text(), snackBars->actionLabel()});
    });
    controller = std::make_unique<PowerButtonController>();
    controller->setVpn(provider.get());
    controller->setSnackBars(snackBars.get());
    controller->setServices(services.get());
  }

  QString curl_;
  TimeScale scale_;
  TimeScale channelScale_;
  QTemporaryDir curlFolder_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<SnackLog> snacks_ = std::make_unique<SnackLog>();
};

}  // namespace tovi::app::testing
