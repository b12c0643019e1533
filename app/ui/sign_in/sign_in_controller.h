// The sign-in page's controller: the access-key form with its check on submit and its error box,
// "Get Key" (a temporary tunnel of ten minutes, then the messenger link) with its busy state and
// its notices, and the way back. Made by the page; the page sets the holders from the context.
// Each action checks after every wait that the page is still shown before it touches the
// page, shows a notice or navigates.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "ui/shared/holders_controller.h"

namespace tovi::app {

class SignInController : public HoldersController {
  Q_OBJECT
  QML_ELEMENT
  // The error box's text; empty: no box.
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  // The field's own message under it after a submit that did not pass the check; empty: none.
  Q_PROPERTY(QString fieldError READ fieldError NOTIFY fieldErrorChanged)
  Q_PROPERTY(bool isOpeningKeyLink READ isOpeningKeyLink NOTIFY isOpeningKeyLinkChanged)
  // The heading, the same in every language.
  Q_PROPERTY(QString heading READ heading CONSTANT)

 public:
  using HoldersController::HoldersController;

  const QString& errorText() const { return errorText_; }
  const QString& fieldError() const { return fieldError_; }
  bool isOpeningKeyLink() const { return isOpeningKeyLink_; }
  QString heading() const;

  // The field's check: passes when the text is not empty once trimmed.
  static bool isAcceptableKey(const QString& text);

  // "Log In With Key"; the field's text as typed.
  Q_INVOKABLE void submitCodeLogin(const QString& text);
  // "Get Key".
  Q_INVOKABLE void openTelegramKeyLink();
  // The back arrow: pops the page, or puts a home screen in its place when nothing lies below.
  Q_INVOKABLE void goBack();

  // The actions as tasks, for the buttons above and for tests.
  QCoro::Task<void> _submitCodeLogin(QString text);
  QCoro::Task<void> _openTelegramKeyLink();

 signals:
  void errorTextChanged();
  void fieldErrorChanged();
  void isOpeningKeyLinkChanged();

 private:
  void setErrorText(QString text);
  void setFieldError(QString text);
  void setOpeningKeyLink(bool opening);

  QString errorText_;
  QString fieldError_;
  bool isOpeningKeyLink_ = false;
};

}  // namespace tovi::app
