// The application's objects as the QML module knows them: typed properties on the screens'
// controllers, and the enumerations read by name (VpnProvider.connected). None is made from QML;
// the start-up gives each screen the process's own objects as context properties.
#pragma once

#include <QtQml/qqml.h>

#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/key_status_provider.h"
#include "providers/subscription_history_provider.h"
#include "providers/user_usage_provider.h"
#include "providers/vpn_provider.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "ui/connect/power_button_services.h"
#include "ui/home/home_controller.h"
#include "ui/home/home_screen_factory.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app::qml {

// The struct only carries registration macros, and no instance of it is needed. QML_FOREIGN points
// them at the real class, so that class's own header can do without them. QML_UNCREATABLE makes
// declaring the element in QML an error with this text, while its enumerations and its use as a
// property type still work.
struct AuthProviderType {
  // Gives the struct the meta-object that the registration macros need, without making it a
  // QObject.
  Q_GADGET
  QML_FOREIGN(tovi::app::AuthProvider)
  QML_NAMED_ELEMENT(AuthProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

// The element name is what QML writes before an enumerator, as in VpnProvider.connected, so
// changing it breaks those lookups even if the C++ class keeps its name.
struct VpnProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::VpnProvider)
  QML_NAMED_ELEMENT(VpnProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct ApiProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::ApiProvider)
  QML_NAMED_ELEMENT(ApiProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct DeviceUsageProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::DeviceUsageProvider)
  QML_NAMED_ELEMENT(DeviceUsageProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct SubscriptionHistoryProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::SubscriptionHistoryProvider)
  QML_NAMED_ELEMENT(SubscriptionHistoryProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct UserUsageProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::UserUsageProvider)
  QML_NAMED_ELEMENT(UserUsageProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct KeyStatusProviderType {
  Q_GADGET
  QML_FOREIGN(tovi::app::KeyStatusProvider)
  QML_NAMED_ELEMENT(KeyStatusProvider)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct ThemeControllerType {
  Q_GADGET
  QML_FOREIGN(tovi::app::ThemeController)
  QML_NAMED_ELEMENT(ThemeController)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct AnimatedThemeType {
  Q_GADGET
  QML_FOREIGN(tovi::app::AnimatedTheme)
  QML_NAMED_ELEMENT(AnimatedTheme)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct SnackBarServiceType {
  Q_GADGET
  QML_FOREIGN(tovi::app::SnackBarService)
  QML_NAMED_ELEMENT(SnackBarService)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

struct NavigationModelType {
  Q_GADGET
  QML_FOREIGN(tovi::app::NavigationModel)
  QML_NAMED_ELEMENT(NavigationModel)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

// QML receives this type as the return value of HomeScreenFactory::create, one object per call,
// and the registration lets a QML property be declared with it.
struct HomeControllerType {
  Q_GADGET
  QML_FOREIGN(tovi::app::HomeController)
  QML_NAMED_ELEMENT(HomeController)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

// Being uncreatable only stops QML from declaring a factory; create is Q_INVOKABLE and can still
// be called on the object QML is given.
struct HomeScreenFactoryType {
  Q_GADGET
  QML_FOREIGN(tovi::app::HomeScreenFactory)
  QML_NAMED_ELEMENT(HomeScreenFactory)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

// Registered from outside like the others above, whereas ScreenAccessGate carries QML_ELEMENT in
// its own class.
struct PowerButtonServicesType {
  Q_GADGET
  QML_FOREIGN(tovi::app::PowerButtonServices)
  QML_NAMED_ELEMENT(PowerButtonServices)
  QML_UNCREATABLE("The start-up gives the process's own object.")
};

}  // namespace tovi::app::qml
