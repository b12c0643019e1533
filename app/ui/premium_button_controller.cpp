#include "ui/premium_button_controller.h"

#include <utility>

#include "l10n/app_localizations.h"
#include "ui/app_key_access_ui.h"
#include "ui/detached_task.h"
#include "ui/holder_calls.h"
#include "ui/uncaught_error_sink.h"

namespace tovi::app {
namespace {

constexpr char kDefaultLanguage[] = "en";

QString LanguageOf(const QPointer<ThemeController>& theme) {
  return theme ? theme->locale() : QString::fromLatin1(kDefaultLanguage);
}

// The request owns its parts; the controller may go while it runs.
QCoro::Task<void> Run(TemporaryKeyAccess access, std::shared_ptr<ScreenScope> screen) {
  QCoro::Task<void> request = access.requestTemporaryKeyAccess(std::move(screen));
  co_await std::move(request);
}

}  // namespace

PremiumButtonController::PremiumButtonController(QObject* parent)
    : QObject(parent), errorSink_(std::make_shared<UncaughtErrorSink>()) {}

PremiumButtonController::~PremiumButtonController() {
  if (screen_) screen_->end();
}

void PremiumButtonController::setAuth(AuthProvider* auth) {
  if (auth == auth_) return;
  if (auth_) disconnect(auth_, nullptr, this, nullptr);
  auth_ = auth;
  if (auth_) {
    connect(auth_, &AuthProvider::isAuthenticatedChanged, this,
            &PremiumButtonController::labelChanged);
  }
  emit authChanged();
  emit labelChanged();
}

void PremiumButtonController::setVpn(VpnProvider* vpn) {
  if (vpn == vpn_) return;
  vpn_ = vpn;
  emit partsChanged();
}

void PremiumButtonController::setApi(ApiProvider* api) {
  if (api == api_) return;
  api_ = api;
  emit partsChanged();
}

void PremiumButtonController::setTheme(ThemeController* theme) {
  if (theme == theme_) return;
  if (theme_) disconnect(theme_, nullptr, this, nullptr);
  theme_ = theme;
  if (theme_) {
    connect(theme_, &ThemeController::localeChanged, this, &PremiumButtonController::labelChanged);
  }
  emit themeChanged();
  emit labelChanged();
}

void PremiumButtonController::setSnackBars(SnackBarService* snackBars) {
  if (snackBars == snackBars_) return;
  snackBars_ = snackBars;
  // A request still running keeps showing on the scope it was given, until that one ends.
  if (screen_) screen_->end();
  screen_.reset();
  emit partsChanged();
}

void PremiumButtonController::setNavigation(NavigationModel* navigation) {
  if (navigation == navigation_) return;
  navigation_ = navigation;
  emit partsChanged();
}

bool PremiumButtonController::signedIn() const {
  return auth_ && auth_->isAuthenticated();
}

QString PremiumButtonController::label() const {
  const AppLocalizations& texts = lookupAppLocalizations(LanguageOf(theme_));
  return texts.text(signedIn() ? QStringLiteral("mySubscription") : QStringLiteral("getKey"));
}

void PremiumButtonController::tap() {
  runDetached(requestTemporaryKeyAccess(), errorSink_);
}

QCoro::Task<void> PremiumButtonController::requestTemporaryKeyAccess() {
  TemporaryKeyAccess::Parts parts;
  parts.deviceUid = [auth = auth_] { return deviceUidOf(auth); };
  parts.isSignedIn = [auth = auth_] { return auth && auth->isAuthenticated(); };
  parts.telegramUri = [api = api_] { return telegramUriOf(api); };
  parts.startTemporaryVpnForKey = [vpn = vpn_](std::chrono::seconds duration) {
    return startTemporaryVpnOf(vpn, duration);
  };
  parts.ui = std::make_shared<AppKeyAccessUi>(snackBars_, navigation_);
  parts.makeApiService = makeApiService_;
  return Run(TemporaryKeyAccess(std::move(parts)), screen());
}

std::shared_ptr<ScreenScope> PremiumButtonController::screen() {
  if (!screen_) {
    screen_ =
        std::make_shared<ScreenScope>(snackBars_, [theme = theme_] { return LanguageOf(theme); });
  }
  return screen_;
}

}  // namespace tovi::app
