// The application-wide state holders, made in their order at start-up and kept until the host
// ends, with what they share: one preferences store, the encrypted store of the process's
// session, the device identity over the host's "device_identity" channel. Beside them the
// screens' notices and navigation, and the home screens' controllers.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "access/temporary_key_access.h"
#include "access/vpn_access_gate.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/key_status_provider.h"
#include "providers/subscription_history_provider.h"
#include "providers/user_usage_provider.h"
#include "providers/vpn_provider.h"
#include "services/auth_service.h"
#include "services/network_service.h"
#include "services/preferences_store.h"
#include "tovi/channel/channel_messenger.h"
#include "ui/connect/power_button_services.h"
#include "ui/home/home_screen_factory.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/screen_access_gate.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/time_scale.h"

class QQmlContext;

namespace tovi::app {

class ErrorSink;
class ThemeController;

class AppHolders {
 public:
  struct Parts {
    // Empty: the per-user settings.
    std::shared_ptr<PreferencesStore> preferences;
    // The session every backend service signs its requests with; its encrypted store is the
    // holders' store and its address theirs. Empty: the process's own.
    std::shared_ptr<AuthService> auth;
    // Empty: the shared connectivity test.
    std::shared_ptr<const NetworkService> network;
    TimeScale scale;
    // The window's next drawn frame, which the connection start waits for (bounded); empty:
    // none is waited for.
    VpnConnectionStart::FrameDrawn frameDrawn;
    // Tests adjust the connection holder's parts (its internet check) before it is made.
    std::function<void(VpnProvider::Parts&)> adjustVpn;
    // Told of each holder just after it is made.
    std::function<void(QObject&)> made;
  };

  AppHolders(channel::ChannelMessenger& messenger, ThemeController& theme,
             std::shared_ptr<ErrorSink> errorHooks, Parts parts = {});
  AppHolders(const AppHolders&) = delete;
  AppHolders& operator=(const AppHolders&) = delete;
  ~AppHolders();

  // The holders in the order the screens are given them, then the notices, the navigation,
  // the home screens' factory, the screens' access gate and the power button's services, each
  // under its context property name.
  void provide(QQmlContext& context);

  AuthProvider& auth() { return *auth_; }
  VpnProvider& vpn() { return *vpn_; }
  DeviceUsageProvider& deviceUsage() { return *deviceUsage_; }
  SnackBarService& snackBars() { return snackBars_; }
  NavigationModel& navigation() { return navigation_; }
  HomeScreenFactory& homeScreens() { return *homeScreens_; }
  // The screens' access check before a start, with "Get Key" on a denial that offers it.
  const std::shared_ptr<VpnAccessGate>& accessGate() const { return accessGate_; }
  PowerButtonServices& powerButtonServices() { return *powerButtonServices_; }

 private:
  template <typename Holder>
  Holder& announce(Holder& holder);

  Parts parts_;
  SnackBarService snackBars_;
  NavigationModel navigation_;
  std::unique_ptr<AuthProvider> auth_;
  std::unique_ptr<VpnProvider> vpn_;
  std::unique_ptr<ApiProvider> api_;
  std::unique_ptr<DeviceUsageProvider> deviceUsage_;
  std::unique_ptr<UserUsageProvider> userUsage_;
  std::unique_ptr<SubscriptionHistoryProvider> subscriptionHistory_;
  std::unique_ptr<KeyStatusProvider> keyStatus_;
  std::unique_ptr<HomeScreenFactory> homeScreens_;
  std::shared_ptr<TemporaryKeyAccess> keyAccess_;
  std::shared_ptr<VpnAccessGate> accessGate_;
  // The same gate for the screens that reach it from QML.
  std::unique_ptr<ScreenAccessGate> screenAccessGate_;
  std::unique_ptr<PowerButtonServices> powerButtonServices_;
};

}  // namespace tovi::app
