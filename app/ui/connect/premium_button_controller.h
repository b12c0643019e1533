// The home screen's bottom button: "My Subscription" for a signed-in user, "Get Key" for
// everybody else, and in both cases the temporary key request (the messenger link for a
// signed-in user; the temporary key session, its tunnel, the sign-in page and the link for the
// others). Made by the QML, which sets the holders from the context properties.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "access/temporary_key_access.h"
#include "ui/shared/error_sink.h"
#include "ui/shared/holders_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/screen_access_gate.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {

class PremiumButtonController : public HoldersController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY labelChanged)
  // "My Subscription" or "Get Key" in the language shown.
  Q_PROPERTY(QString label READ label NOTIFY labelChanged)
  // The application's access gate: its temporary key request is the one the tap starts.
  Q_PROPERTY(tovi::app::ScreenAccessGate* accessGate READ accessGate WRITE setAccessGate NOTIFY
                 accessGateChanged)

 public:
  explicit PremiumButtonController(QObject* parent = nullptr);

  bool signedIn() const;
  QString label() const;
  ScreenAccessGate* accessGate() const { return accessGate_; }
  void setAccessGate(ScreenAccessGate* gate);

  // Both labels lead here: the application's own request when the access gate offers it, else
  // the controller's; the request's failures go to the error hooks.
  Q_INVOKABLE void tap();
  // The tap's work, for callers that wait for it. A holder that is missing fails it.
  QCoro::Task<void> requestTemporaryKeyAccess();

  // Where the tap's failures go; the application's error hooks unless set.
  void setErrorSink(std::shared_ptr<ErrorSink> sink) { errorSink_ = std::move(sink); }
  // The temporary key request's own backend service; the build's backend unless set.
  void setMakeApiService(TemporaryKeyAccess::ApiServiceFactory make) {
    makeApiService_ = std::move(make);
  }

 signals:
  void labelChanged();
  void accessGateChanged();

 private:
  // The label follows the session and the language.
  void watch();

  QMetaObject::Connection sessionWatch_;
  QMetaObject::Connection languageWatch_;
  std::shared_ptr<ErrorSink> errorSink_;
  TemporaryKeyAccess::ApiServiceFactory makeApiService_;
  QPointer<ScreenAccessGate> accessGate_;
};

}  // namespace tovi::app
