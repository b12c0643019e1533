// The home screen's server card: the flag and name of the current server, how the server is
// chosen, and the "Select server" button, which loads the servers, shows the picker sheet, checks
// access for the choice and hands it to the connection manager (which stores it and reconnects
// when the server changes). Failures are floating snack bars; nothing is retried.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "providers/vpn_provider.h"
#include "theme/theme_controller.h"
#include "ui/server_picker/server_picker_model.h"
#include "ui/shared/holders_controller.h"
#include "ui/shared/screen_access_gate.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {

class ServerSelectorController : public HoldersController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tovi::app::ScreenAccessGate* accessGate READ accessGate WRITE setAccessGate NOTIFY
                 accessGateChanged)

  Q_PROPERTY(QString title READ title NOTIFY cardChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY cardChanged)
  // What the card's flag is drawn from.
  Q_PROPERTY(QString flag READ flag NOTIFY cardChanged)
  Q_PROPERTY(QString country READ country NOTIFY cardChanged)
  Q_PROPERTY(bool loadingServers READ loadingServers NOTIFY loadingServersChanged)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY buttonEnabledChanged)
  // The open sheet; null while none is shown.
  Q_PROPERTY(tovi::app::ServerPickerModel* picker READ picker NOTIFY pickerChanged)

 public:
  explicit ServerSelectorController(QObject* parent = nullptr);
  // The card goes: nothing more is shown for it, and an open sheet ends without a result.
  ~ServerSelectorController() override;

  ScreenAccessGate* accessGate() const { return accessGate_; }
  void setAccessGate(ScreenAccessGate* gate);

  QString title() const;
  QString subtitle() const;
  QString flag() const;
  QString country() const;
  bool loadingServers() const { return loadingServers_; }
  // Not while the connection manager is busy, a start runs, the list loads or a sheet is open.
  bool buttonEnabled() const;
  ServerPickerModel* picker() const { return picker_.get(); }

  // The button: does not wait.
  Q_INVOKABLE void openPicker();
  // The whole road from the button to the connection manager; ends when the choice has been
  // applied, or at the first failure or refusal (shown as a snack bar). Never fails.
  QCoro::Task<void> selectServer();

 signals:
  void accessGateChanged();
  void cardChanged();
  void loadingServersChanged();
  void buttonEnabledChanged();
  void pickerChanged();

 private:
  using Token = ScreenToken<ServerSelectorController>;

  Token token() { return Token(this, scope_); }
  // The card follows the connection holder in place.
  void watchVpn();
  // A scope over new snack bars; the card's texts in the new theme's language.
  void followParts();
  std::shared_ptr<ScreenScope> makeScope();
  const AppLocalizations& texts() const;
  QString languageCode() const;
  void setLoadingServers(bool loading);
  void setPicker(std::shared_ptr<ServerPickerModel> picker);
  // Hides the snack bar on screen and shows this text, floating.
  void showMessage(const QString& text);
  void publishButton();

  std::vector<QMetaObject::Connection> vpnWatch_;
  QPointer<ThemeController> watchedTheme_;
  QMetaObject::Connection localeWatch_;
  QPointer<ScreenAccessGate> accessGate_;
  // The card's own scope, made anew for each snack bar service (the page's is made once).
  QPointer<SnackBarService> scopeSnackBars_;
  std::shared_ptr<ScreenScope> scope_;
  bool loadingServers_ = false;
  bool buttonEnabled_ = false;
  std::shared_ptr<ServerPickerModel> picker_;
};

}  // namespace tovi::app
