// What the key and sign-in controllers share: the session, connection, backend-data and theme
// holders that their QML sets from the context properties, each held weakly, each with its own
// change signal (a subclass rewires its own watches on it).
#pragma once

#include <QtQml/qqml.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "theme/theme_controller.h"

namespace tovi::app {

class HoldersController : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(tovi::app::AuthProvider* auth READ auth WRITE setAuth NOTIFY authChanged)
  Q_PROPERTY(tovi::app::VpnProvider* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
  Q_PROPERTY(tovi::app::ApiProvider* api READ api WRITE setApi NOTIFY apiChanged)
  Q_PROPERTY(tovi::app::ThemeController* theme READ theme WRITE setTheme NOTIFY themeChanged)

 public:
  using QObject::QObject;

  AuthProvider* auth() const { return auth_; }
  void setAuth(AuthProvider* auth);
  VpnProvider* vpn() const { return vpn_; }
  void setVpn(VpnProvider* vpn);
  ApiProvider* api() const { return api_; }
  void setApi(ApiProvider* api);
  ThemeController* theme() const { return theme_; }
  void setTheme(ThemeController* theme);

  // The code of the text table shown; English without a theme controller.
  QString language() const;
  QString text(const char* key) const;

 signals:
  void authChanged();
  void vpnChanged();
  void apiChanged();
  void themeChanged();

 protected:
  QPointer<AuthProvider> auth_;
  QPointer<VpnProvider> vpn_;
  QPointer<ApiProvider> api_;
  QPointer<ThemeController> theme_;
};

}  // namespace tovi::app
