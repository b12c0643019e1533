// The real holders a screen reads, for screen tests: the connection holder over the host's real
// "v2ray" bridge with scripted service replies, the session and the backend data against the
// demo fake backend, the theme, the navigation and the snack bars. The preferences can be made
// to fail their reads or writes; the probe after a start is told to pass (the tunnel itself is
// scripted).
#pragma once

#include <QQmlContext>
#include <QUrl>

#include <memory>
#include <stdexcept>

#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "providers/vpn_tunnel_check.h"
#include "scripted_identity_channel.h"
#include "scripted_start.h"
#include "scripted_vpn_host.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/device_bootstrap_service.h"
#include "services/device_identity_service.h"
#include "services/direct_internet_check.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/json_value.h"
#include "utils/security_key.h"
#include "vpn_test_parts.h"

namespace tovi::app::testing {

// Stored values as the per-application settings write them.
inline QString Scrambled(const QString& text) {
  return SecurityKey::encodeWithKey(text);
}
inline QString ScrambledList(const QStringList& programs) {
  Json list = Json::array();
  for (const QString& program : programs) list.push_back(toStdString(program));
  return Scrambled(QString::fromUtf8(encodeJson(list)));
}

// Reads or writes that fail on demand.
class FlakyPreferencesStore : public MemoryPreferencesStore {
 public:
  QVariant value(const QString& key) const override {
    if (failReads) throw std::runtime_error("The preferences could not be read");
    return MemoryPreferencesStore::value(key);
  }
  void setValue(const QString& key, const QVariant& value) override {
    if (failWrites) throw std::runtime_error("The preferences could not be written");
    writes += 1;
    MemoryPreferencesStore::setValue(key, value);
  }

  bool failReads = false;
  bool failWrites = false;
  int writes = 0;
};

class PassingTunnelCheck : public VpnTunnelCheck {
 public:
  QCoro::Task<Result> checkWindowsTunnel(QString) override { co_return Result{true, QString()}; }
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString) override { co_return true; }
};

struct ScreenHolders {
  static constexpr TimeScale kFast{0.05};
  // The backend's requests keep the product's own limits: no case here is about them, and
  // shrunk they race the fake backend's TLS on a loaded machine.
  static constexpr TimeScale kBackendLimits{};

  // noticeScale: how long a notice shows before it hides by itself.
  explicit ScreenHolders(TimeScale noticeScale = kFast) : snackBars(noticeScale) {
    tools::InstallDemo(backend);
    // A registered device with its client id: a start needs no registration.
    preferences->MemoryPreferencesStore::setValue(
        QStringLiteral("device_registration_status"),
        SecurityKey::encodeWithKey(QStringLiteral("full")));
    secure->values.insert(QStringLiteral("device_xray_client_uuid"),
                          QStringLiteral("7f3c2a10-5b6d-4e8f-9a1b-2c3d4e5f6a7b"));
    VpnProvider::Parts parts = testing::VpnTestParts(messenger, kFast);
    parts.scale = kFast;
    parts.preferences = preferences;
    parts.secureStore = secure;
    parts.apiService = Api();
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.tunnelCheck = std::make_shared<PassingTunnelCheck>();
    // The direct check before a start asks the fake backend, which answers online.
    testing::ServeDirectCheckOnline(backend);
    parts.internetCheck =
        testing::LoopbackInternetCheck(QUrl(QString::fromStdString(backend.BaseUrl())));
    parts.deviceUid = []() -> QCoro::Task<QString> { co_return QStringLiteral("device-1"); };
    parts.deviceBootstrap = std::make_shared<DeviceBootstrapService>(
        preferences, secure, DeviceIdentityService(preferences, identity.channel, kFast), Api(),
        kFast);
    vpn = std::make_unique<VpnProvider>(std::move(parts));
  }

  std::shared_ptr<ApiService> Api() const {
    return std::make_shared<ApiService>(session, online, kBackendLimits);
  }

  // The start sequence's replies the service gives plainly.
  void ScriptPlainReplies() {
    for (const char* method : {"stop", "start", "logConnectionProbe"}) {
      host.script(QString::fromLatin1(method), {ScriptedVpnReply::ok()});
    }
    host.script(QStringLiteral("runHelper"), {testing::HelperOk()});
  }

  // The names the screens read from their context.
  void SetContext(QQmlContext& context, AnimatedTheme& animated) {
    context.setContextProperty(QStringLiteral("themeController"), &theme);
    context.setContextProperty(QStringLiteral("appTheme"), &animated);
    context.setContextProperty(QStringLiteral("authProvider"), &auth);
    context.setContextProperty(QStringLiteral("vpnProvider"), vpn.get());
    context.setContextProperty(QStringLiteral("apiProvider"), &api);
    context.setContextProperty(QStringLiteral("snackBars"), &snackBars);
    context.setContextProperty(QStringLiteral("navigation"), &navigation);
  }

  tools::FakeBackend backend;
  std::shared_ptr<FakeNetworkService> online = std::make_shared<FakeNetworkService>(true);
  std::shared_ptr<FlakyPreferencesStore> preferences = std::make_shared<FlakyPreferencesStore>();
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  std::shared_ptr<AuthService> session = std::make_shared<AuthService>(
      secure, QUrl(QString::fromStdString(backend.BaseUrl())), online, kBackendLimits);
  ScriptedIdentityChannel identity{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  channel::ChannelMessenger messenger;
  ScriptedVpnHost host{messenger};
  std::unique_ptr<VpnProvider> vpn;
  AuthProvider auth{preferences,      secure,
                    identity.channel, QUrl(QString::fromStdString(backend.BaseUrl())),
                    online,           kBackendLimits};
  ApiProvider api{[this] { return Api(); }};
  ThemeController theme{preferences, std::make_unique<LightColorScheme>()};
  NavigationModel navigation;
  SnackBarService snackBars;
};

}  // namespace tovi::app::testing
