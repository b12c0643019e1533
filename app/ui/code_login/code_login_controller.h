// The access-code dialog's logic: the code trimmed and checked, the sign-in by code, Later, and
// Get Key (a temporary tunnel long enough to read the code in the messenger, then the
// messenger link). The dialog stays open through Get Key; it finishes with true after a
// successful sign-in and with false after Later. Made by the dialog's QML, which sets the
// holders from the context properties; the dialog counts as shown from begin (or the object's
// making) until end, and an operation that outlives its showing touches nothing.
#pragma once

#include <QtQml/qqml.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>

#include "ui/shared/error_sink.h"
#include "ui/shared/holders_controller.h"

namespace tovi::app {

// How long Get Key's temporary tunnel runs.
inline constexpr std::chrono::seconds kCodeDialogKeySession{600};

class CodeLoginController : public HoldersController {
  Q_OBJECT
  QML_ELEMENT
  // The message under the field; empty when there is none.
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(bool submitting READ submitting NOTIFY stateChanged)
  Q_PROPERTY(bool openingKeyLink READ openingKeyLink NOTIFY stateChanged)
  Q_PROPERTY(bool getKeyEnabled READ getKeyEnabled NOTIFY stateChanged)
  Q_PROPERTY(bool laterEnabled READ laterEnabled NOTIFY stateChanged)
  Q_PROPERTY(bool okEnabled READ okEnabled NOTIFY stateChanged)
  // Arabic and Persian: the dialog, which is not a child of the window's root, mirrors itself.
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)

 public:
  explicit CodeLoginController(QObject* parent = nullptr);

  QString errorText() const { return errorText_; }
  bool submitting() const { return submitting_; }
  bool openingKeyLink() const { return openingKeyLink_; }
  bool getKeyEnabled() const { return !submitting_ && !openingKeyLink_; }
  bool laterEnabled() const { return !submitting_; }
  bool okEnabled() const { return !submitting_; }
  bool rightToLeft() const;

  // A new showing: no message, nothing running.
  Q_INVOKABLE void begin();
  // The dialog is gone.
  Q_INVOKABLE void end();

  // OK with the field's text.
  Q_INVOKABLE void submit(const QString& text);
  Q_INVOKABLE void later();
  // Get Key; its failures go to the error hooks.
  Q_INVOKABLE void openKeyLink();

  // The actions' work, for callers that wait for it.
  QCoro::Task<void> _submit(QString text);
  QCoro::Task<void> _openTelegramKeyLink();

  // The text without white space before and after it (a byte-order mark counts as white space).
  static QString trimmedCode(const QString& text);

  // Where Get Key's failures go; the application's error hooks unless set.
  void setErrorSink(std::shared_ptr<ErrorSink> sink) { errorSink_ = std::move(sink); }

 signals:
  void languageChanged();
  void stateChanged();
  // The dialog closes with this result.
  void finished(bool loggedIn);

 private:
  // The controller while the showing it was taken in lasts; null afterwards.
  class Self {
   public:
    explicit Self(CodeLoginController* controller)
        : controller_(controller), showing_(controller->showing_) {}
    CodeLoginController* get() const {
      return controller_ && controller_->shown_ && controller_->showing_ == showing_
                 ? controller_.data()
                 : nullptr;
    }

   private:
    QPointer<CodeLoginController> controller_;
    quint64 showing_;
  };

  static QCoro::Task<void> _signIn(Self self, QPointer<AuthProvider> auth, QString code);
  static QCoro::Task<void> _keyLink(Self self, QPointer<VpnProvider> vpn,
                                    QPointer<ApiProvider> api);
  void setState(QString errorText, bool submitting, bool openingKeyLink);

  std::shared_ptr<ErrorSink> errorSink_;
  QMetaObject::Connection languageWatch_;

  quint64 showing_ = 0;
  bool shown_ = true;
  QString errorText_;
  bool submitting_ = false;
  bool openingKeyLink_ = false;
};

}  // namespace tovi::app
