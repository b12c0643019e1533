/*
 * Drives a button whose label follows the sign-in state and the language, and whose tap starts a
 * temporary key request. The auth and theme holders can be replaced, so watch() moves its two
 * signal connections to the current ones on each change. A tap packs the holders of that moment
 * into the request's own parts and runs it detached, so it can outlast the controller. What links
 * it back to the screen is a shared ScreenScope, made on first use and ended with the controller.
 */
#include "ui/premium_button_controller.h"

#include <utility>

#include "ui/app_key_access_ui.h"
#include "ui/detached_task.h"
#include "ui/holder_calls.h"
#include "ui/uncaught_error_sink.h"

namespace tovi::app {
namespace {

constexpr char kDefaultLanguage[] = "en";

// The request owns its parts; the controller may go while it runs.
QCoro::Task<void> Run(TemporaryKeyAccess access, std::shared_ptr<ScreenScope> screen) {
  // The inner coroutine works on access through its this pointer, so access has to stay in this
  // coroutine's frame until the await is over. Calling the method directly on a temporary would
  // leave it dangling at the first suspension.
  QCoro::Task<void> request = access.requestTemporaryKeyAccess(std::move(screen));
  co_await std::move(request);
}

}  // namespace

PremiumButtonController::PremiumButtonController(QObject* parent)
    : HoldersController(parent), errorSink_(std::make_shared<UncaughtErrorSink>()) {
  connect(this, &HoldersController::authChanged, this, &PremiumButtonController::watch);
  connect(this, &HoldersController::themeChanged, this, &PremiumButtonController::watch);
}

PremiumButtonController::~PremiumButtonController() {
  if (screen_) screen_->end();
}

void PremiumButtonController::watch() {
  // Without this a replaced holder would go on firing labelChanged. Disconnecting a connection
  // that was never made does nothing, so the first call needs no special case.
  disconnect(sessionWatch_);
  disconnect(languageWatch_);
  if (auth_) {
    sessionWatch_ = connect(auth_, &AuthProvider::isAuthenticatedChanged, this,
                            &PremiumButtonController::labelChanged);
  }
  if (theme_) {
    languageWatch_ = connect(theme_, &ThemeController::localeChanged, this,
                             &PremiumButtonController::labelChanged);
  }
  // Sent even when no holder is set, because the new holder may already differ from the old one in
  // state or language.
  emit labelChanged();
}

void PremiumButtonController::setSnackBars(SnackBarService* snackBars) {
  if (snackBars == snackBars_) return;
  snackBars_ = snackBars;
  // A request still running keeps showing on the scope it was given, until that one ends.
  if (screen_) screen_->end();
  // The next tap makes a new scope over the new service in screen().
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
  return text(signedIn() ? "mySubscription" : "getKey");
}

void PremiumButtonController::tap() {
  runDetached(requestTemporaryKeyAccess(), errorSink_);
}

QCoro::Task<void> PremiumButtonController::requestTemporaryKeyAccess() {
  TemporaryKeyAccess::Parts parts;
  // These lambdas capture copies of the members instead of this, so they stay usable after the
  // controller is deleted.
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
    // Ended with the controller: never asked once the controller is gone.
    screen_ = std::make_shared<ScreenScope>(snackBars_, [self = QPointer(this)] {
      return self ? self->language() : QString::fromLatin1(kDefaultLanguage);
    });
  }
  return screen_;
}

}  // namespace tovi::app
