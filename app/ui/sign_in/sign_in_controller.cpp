/*
 * Runs the sign-in page's two actions as detached coroutines and decides where its back arrow
 * leads. Each action takes a screen token before its first co_await and afterwards reaches the
 * controller only through that token, since the page may be gone by then. Outcomes appear as
 * properties, whose setters signal only on a real change, as snack bars or as a change of route;
 * an exception that leaves a task goes to the error sink.
 */
#include "ui/sign_in/sign_in_controller.h"

#include <QDesktopServices>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>

#include "l10n/app_localizations.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/zone_error_sink.h"
#include "utils/snack_bar.h"

namespace tovi::app {
namespace {

constexpr char kHeading[] = "Welcome back";
constexpr char kKeyNotice[] = "The VPN will start for 10 minutes to let you get the code.";
constexpr std::chrono::milliseconds kKeyNoticeDuration{5000};
// 600 seconds are the 10 minutes that kKeyNotice promises: change the two together.
constexpr std::chrono::seconds kTemporarySession{600};

using Token = ScreenToken<SignInController>;

SnackBar Plain(QString text) {
  SnackBar bar;
  bar.text = std::move(text);
  return bar;
}

}  // namespace

QString SignInController::heading() const {
  return QString::fromLatin1(kHeading);
}

bool SignInController::isAcceptableKey(const QString& text) {
  return !text.trimmed().isEmpty();
}

void SignInController::submitCodeLogin(const QString& text) {
  runDetached(_submitCodeLogin(text), std::make_shared<ZoneErrorSink>());
}

void SignInController::openTelegramKeyLink() {
  runDetached(_openTelegramKeyLink(), std::make_shared<ZoneErrorSink>());
}

void SignInController::goBack() {
  NavigationModel* routes = navigation();
  if (!routes) return;
  if (routes->depth() > 1) {
    routes->back();
  } else {
    routes->replace(QString::fromLatin1(kHomeRoute));
  }
}

QCoro::Task<void> SignInController::_submitCodeLogin(QString text) {
  if (!isAcceptableKey(text)) {
    setFieldError(texts().text(QStringLiteral("enterYourCode")));
    co_return;
  }
  // Messages of an earlier attempt go before the new login starts, so neither stands on the page
  // during the wait.
  setFieldError(QString());
  setErrorText(QString());
  const QPointer<AuthProvider> auth = auth_;
  if (!auth) co_return;
  const Token token(this, screen());
  QCoro::Task<std::optional<QString>> login = auth->loginByCode(text.trimmed());
  const std::optional<QString> answer = co_await std::move(login);
  // From here on only `self` is used: `this` may have been destroyed during the wait.
  SignInController* self = token.get();
  if (!self) co_return;
  // No text means the login succeeded; a text is the message for the error box.
  if (!answer) {
    // The new home screen is the only route: no way back here, nor to what opened this page.
    if (NavigationModel* routes = self->navigation()) routes->resetToHome();
    co_return;
  }
  self->setErrorText(*answer);
}

QCoro::Task<void> SignInController::_openTelegramKeyLink() {
  // A second press during a run ends here. The flag is set below before the first co_await, so two
  // runs cannot overlap.
  if (isOpeningKeyLink_) co_return;
  // Everything the run needs, taken before any wait.
  const AppLocalizations& table = texts();
  const std::shared_ptr<ScreenScope> scope = screen();
  const QPointer<VpnProvider> vpn = vpn_;
  const QPointer<ApiProvider> api = api_;
  const Token token(this, scope);
  setOpeningKeyLink(true);

  SnackBar notice = Plain(QString::fromLatin1(kKeyNotice));
  notice.autoHide = kKeyNoticeDuration;
  scope->showFloatingSnackBar(std::move(notice));
  try {
    bool started = false;
    if (vpn) {
      QCoro::Task<bool> start = vpn->startTemporaryVpnForKey(kTemporarySession);
      started = co_await std::move(start);
    }
    if (token.mounted()) {
      if (!started) {
        // Tested again because the QPointer may have become null during the wait; a blank error
        // text gives way to the general message.
        const QString error = vpn ? vpn->errorText().trimmed() : QString();
        // Behind the notice, as every later notice of the run.
        scope->showSnackBar(
            Plain(error.isEmpty() ? table.text(QStringLiteral("startVpnError")) : error));
      } else if (api) {
        QCoro::Task<QUrl> ask = api->getTelegramUri();
        const QUrl link = co_await std::move(ask);
        const bool opened = QDesktopServices::openUrl(link);
        if (token.mounted() && !opened) {
          scope->showSnackBar(Plain(table.text(QStringLiteral("openTelegramError"))));
        }
      }
    }
  } catch (...) {
    if (token.mounted()) {
      scope->showSnackBar(Plain(VpnChannelErrorMapper::textOf(std::current_exception())));
    }
  }
  // Reached after success, failure and exception alike, since the catch above takes everything.
  // Were the flag left true, the check at the top would turn away every later press.
  if (SignInController* self = token.get()) self->setOpeningKeyLink(false);
}

void SignInController::setErrorText(QString text) {
  if (text == errorText_) return;
  errorText_ = std::move(text);
  emit errorTextChanged();
}

void SignInController::setFieldError(QString text) {
  if (text == fieldError_) return;
  fieldError_ = std::move(text);
  emit fieldErrorChanged();
}

void SignInController::setOpeningKeyLink(bool opening) {
  if (opening == isOpeningKeyLink_) return;
  isOpeningKeyLink_ = opening;
  emit isOpeningKeyLinkChanged();
}

}  // namespace tovi::app
