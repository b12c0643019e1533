// What the controllers of the screens' holders share beyond a page's parts (snack bars,
// navigation, theme, scope): the session, connection and backend-data holders and the home's
// account, which their QML sets from the context, each holder held weakly, each with its own
// change signal.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <optional>

#include "model/user.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "ui/shared/page_controller.h"

namespace tovi::app {

class HoldersController : public PageController {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(tovi::app::AuthProvider* auth READ auth WRITE setAuth NOTIFY authChanged)
  Q_PROPERTY(tovi::app::VpnProvider* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
  Q_PROPERTY(tovi::app::ApiProvider* api READ api WRITE setApi NOTIFY apiChanged)
  // The home's signed-in account: a map, or undefined when nobody is signed in.
  Q_PROPERTY(QVariant user READ userValue WRITE setUserValue NOTIFY userChanged)
  // The page's parts, known to QML through this type.
  Q_PROPERTY(
      tovi::app::SnackBarService* snackBars READ snackBars WRITE setSnackBars NOTIFY partsChanged)
  Q_PROPERTY(tovi::app::NavigationModel* navigation READ navigation WRITE setNavigation NOTIFY
                 partsChanged)
  Q_PROPERTY(tovi::app::ThemeController* theme READ theme WRITE setTheme NOTIFY partsChanged)

 public:
  using PageController::PageController;

  AuthProvider* auth() const { return auth_; }
  void setAuth(AuthProvider* auth);
  VpnProvider* vpn() const { return vpn_; }
  void setVpn(VpnProvider* vpn);
  ApiProvider* api() const { return api_; }
  void setApi(ApiProvider* api);
  QVariant userValue() const { return userValue_; }
  void setUserValue(const QVariant& user);
  // The account of that map; none when it is empty or not an account.
  const std::optional<User>& user() const { return user_; }

  // The code of the text table in use.
  QString language() const;
  QString text(const char* key) const;

 signals:
  void authChanged();
  void vpnChanged();
  void apiChanged();
  void userChanged();

 protected:
  QPointer<AuthProvider> auth_;
  QPointer<VpnProvider> vpn_;
  QPointer<ApiProvider> api_;

 private:
  QVariant userValue_;
  std::optional<User> user_;
};

}  // namespace tovi::app
