/*
 * Builds the application's long-lived objects, wires them together and exposes them to QML. The
 * constructor fills in missing parts, creates the providers one after another, and then makes the
 * screen factory, the key access and the access gates. These later objects use the providers made
 * before them, so the order of creation follows who needs whom. The services share one session,
 * one network service and the same stores. provide hands QML bare pointers, so this object has to
 * outlive the QML that uses them.
 */
#include "startup/app_holders.h"

#include <QQmlContext>

#include <utility>

#include "services/client_error_reporter.h"
#include "services/device_bootstrap_service.h"
#include "services/device_identity_service.h"
#include "services/settings_preferences_store.h"
#include "theme/theme_controller.h"
#include "tovi/channel/method_channel.h"
#include "ui/home/app_home_holders.h"
#include "ui/shared/app_key_access_ui.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/error_sink.h"

namespace tovi::app {
namespace {

constexpr char kDeviceIdentityChannel[] = "device_identity";

// Holds its own copy of the service: the caller's may be gone before the answer.
QCoro::Task<QString> DeviceUidOf(DeviceIdentityService identity) {
  const DeviceIdentityResult result = co_await identity.getOrCreateDeviceUid();
  co_return result.deviceUid;
}

}  // namespace

AppHolders::AppHolders(channel::ChannelMessenger& messenger, ThemeController& theme,
                       std::shared_ptr<ErrorSink> errorHooks, Parts parts)
    : parts_(std::move(parts)), snackBars_(parts_.scale) {
  if (!parts_.preferences) parts_.preferences = std::make_shared<SettingsPreferencesStore>();
  if (!parts_.auth) parts_.auth = AuthService::shared();
  if (!parts_.network) parts_.network = NetworkService::shared();
  const std::shared_ptr<PreferencesStore> preferences = parts_.preferences;
  const std::shared_ptr<AuthService> session = parts_.auth;
  const std::shared_ptr<SecureStore> secureStore = session->store();
  const std::shared_ptr<const NetworkService> network = parts_.network;
  const TimeScale scale = parts_.scale;
  // Every holder and service gets a backend service of its own, over the one session.
  const auto makeApi = [session, network, scale] {
    // The captures are shared pointers and a plain value, so copies of this function may be kept
    // and called after the constructor has ended.
    return std::make_shared<ApiService>(session, network, scale);
  };
  const auto identityChannel = std::make_shared<channel::MethodChannel>(
      messenger, QString::fromLatin1(kDeviceIdentityChannel));
  const DeviceIdentityService identity(preferences, identityChannel, scale);

  auth_ = std::make_unique<AuthProvider>(preferences, secureStore, identityChannel,
                                         session->baseUrl(), network, scale);
  announce(*auth_);

  VpnProvider::Parts vpnParts = VpnProvider::Parts::forChannel(messenger, scale);
  vpnParts.preferences = preferences;
  vpnParts.apiService = makeApi();
  vpnParts.secureStore = secureStore;
  // The lambda is not a coroutine itself: it copies identity into DeviceUidOf's frame, so the
  // pending task does not depend on the lambda staying alive.
  vpnParts.deviceUid = [identity] { return DeviceUidOf(identity); };
  vpnParts.deviceBootstrap = std::make_shared<DeviceBootstrapService>(preferences, secureStore,
                                                                      identity, makeApi(), scale);
  const auto reporter = std::make_shared<ClientErrorReporter>(
      identity, secureStore,
      [session, network, scale] { return std::make_unique<ApiService>(session, network, scale); });
  vpnParts.errorReporter = reporter;
  vpnParts.frameDrawn = parts_.frameDrawn;
  // Comes after the defaults, so it can replace any of them, and before the move: a later change
  // to vpnParts would not reach the provider.
  if (parts_.adjustVpn) parts_.adjustVpn(vpnParts);
  vpn_ = std::make_unique<VpnProvider>(std::move(vpnParts));
  announce(*vpn_);

  api_ = std::make_unique<ApiProvider>(makeApi);
  announce(*api_);
  deviceUsage_ = std::make_unique<DeviceUsageProvider>(identity, makeApi(), Clock::system(), scale);
  announce(*deviceUsage_);
  userUsage_ = std::make_unique<UserUsageProvider>(makeApi());
  announce(*userUsage_);
  subscriptionHistory_ = std::make_unique<SubscriptionHistoryProvider>(makeApi());
  announce(*subscriptionHistory_);
  keyStatus_ = std::make_unique<KeyStatusProvider>();
  announce(*keyStatus_);

  AppHomeHolders::Parts home;
  // get() hands over no ownership: the providers still belong to this object and have to exist
  // while the home holders use them.
  home.auth = auth_.get();
  home.vpn = vpn_.get();
  home.usage = deviceUsage_.get();
  // A new registration service for each start-up.
  const auto makeBootstrap = [preferences, secureStore, identity, makeApi, scale] {
    return std::make_shared<DeviceBootstrapService>(preferences, secureStore, identity, makeApi(),
                                                    scale);
  };
  home.makeBootstrap = makeBootstrap;
  HomeController::Parts screens;
  screens.holders = std::make_shared<AppHomeHolders>(std::move(home));
  screens.theme = &theme;
  screens.navigation = &navigation_;
  screens.snackBars = &snackBars_;
  screens.errorHooks = errorHooks;
  homeScreens_ = std::make_unique<HomeScreenFactory>(std::move(screens));

  // The screens' access check, and the temporary key request its "Get Key" starts.
  TemporaryKeyAccess::Parts key;
  key.deviceUid = [identity] { return DeviceUidOf(identity); };
  // A QPointer turns null when the provider is destroyed, so a late check answers "not signed in"
  // instead of reading a dead object.
  key.isSignedIn = [auth = QPointer<AuthProvider>(auth_.get())] {
    return auth && auth->isAuthenticated();
  };
  // This function and the next capture plain pointers, which do not clear themselves: api_ and
  // vpn_ must still exist whenever the two are called.
  key.telegramUri = [api = api_.get()] { return api->getTelegramUri(); };
  key.startTemporaryVpnForKey = [vpn = vpn_.get()](std::chrono::seconds duration) {
    return vpn->startTemporaryVpnForKey(duration);
  };
  key.ui = std::make_shared<AppKeyAccessUi>(&snackBars_, &navigation_);
  key.makeApiService = [session, network, scale] {
    return std::make_unique<ApiService>(session, network, scale);
  };
  key.scale = scale;
  keyAccess_ = std::make_shared<TemporaryKeyAccess>(std::move(key));
  // Shares ownership of the key access, so a gate's copy keeps it alive. Both gates below get this
  // function, and the caller gets no task back to await.
  const VpnAccessGate::RequestTemporaryKeyAccess requestKey =
      [keyAccess = keyAccess_, errorHooks](std::shared_ptr<ScreenContext> screen) {
        runDetached(keyAccess->requestTemporaryKeyAccess(std::move(screen)), errorHooks);
      };
  // Needs vpn_ already made, because the access pass comes from it. This one gate serves both the
  // screens and the power button.
  accessGate_ = std::make_shared<VpnAccessGate>(
      vpn_->accessPass(), [identity] { return DeviceUidOf(identity); }, requestKey,
      [session, network, scale] { return std::make_unique<ApiService>(session, network, scale); },
      scale);
  screenAccessGate_ = std::make_unique<ScreenAccessGate>(accessGate_, requestKey);
  powerButtonServices_ = std::make_unique<PowerButtonServices>(
      PowerButtonServices::over(accessGate_, makeBootstrap, reporter, errorHooks));
}

AppHolders::~AppHolders() = default;

template <typename Holder>
Holder& AppHolders::announce(Holder& holder) {
  // The hook is optional. It sees each provider right after its creation, before the next one is
  // built.
  if (parts_.made) parts_.made(holder);
  return holder;
}

void AppHolders::provide(QQmlContext& context) {
  // The names are what QML looks up, so a change here needs the same change there. The context
  // takes no ownership of the objects. Set them before the QML is loaded, or its first bindings
  // find no such names.
  context.setContextProperty(QStringLiteral("authProvider"), auth_.get());
  context.setContextProperty(QStringLiteral("vpnProvider"), vpn_.get());
  context.setContextProperty(QStringLiteral("apiProvider"), api_.get());
  context.setContextProperty(QStringLiteral("deviceUsageProvider"), deviceUsage_.get());
  context.setContextProperty(QStringLiteral("subscriptionHistoryProvider"),
                             subscriptionHistory_.get());
  context.setContextProperty(QStringLiteral("userUsageProvider"), userUsage_.get());
  context.setContextProperty(QStringLiteral("keyStatusProvider"), keyStatus_.get());
  context.setContextProperty(QStringLiteral("snackBars"), &snackBars_);
  context.setContextProperty(QStringLiteral("navigation"), &navigation_);
  context.setContextProperty(QStringLiteral("homeScreens"), homeScreens_.get());
  context.setContextProperty(QStringLiteral("accessGate"), screenAccessGate_.get());
  context.setContextProperty(QStringLiteral("powerButtonServices"), powerButtonServices_.get());
}

}  // namespace tovi::app
