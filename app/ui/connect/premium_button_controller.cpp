/*
 * Picks the button's label from the session state and turns a tap into a temporary key request.
 * watch ties the label to the present session and theme objects, and runs again when the base
 * classes signal a change of holders. A tap goes to the access gate if that offers the request;
 * otherwise the controller builds one from its own holders and runs it detached, with errorSink_
 * for its failures.
 */
#include "ui/connect/premium_button_controller.h"

#include <utility>

#include "ui/shared/app_key_access_ui.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/holder_calls.h"
#include "ui/shared/zone_error_sink.h"

namespace tovi::app {
namespace {

// The request owns its parts; the controller may go while it runs.
QCoro::Task<void> Run(TemporaryKeyAccess access, std::shared_ptr<ScreenScope> screen) {
  QCoro::Task<void> request = access.requestTemporaryKeyAccess(std::move(screen));
  // Awaiting here, instead of returning the inner task, keeps access alive in this frame until the
  // request ends.
  co_await std::move(request);
}

}  // namespace

PremiumButtonController::PremiumButtonController(QObject* parent)
    : HoldersController(parent), errorSink_(std::make_shared<ZoneErrorSink>()) {
  connect(this, &HoldersController::authChanged, this, &PremiumButtonController::watch);
  connect(this, &PageController::partsChanged, this, &PremiumButtonController::watch);
}

void PremiumButtonController::watch() {
  // Old connections go first, or a replaced holder would still change the label and a kept one
  // would be connected twice. On the first run the handles are empty and this does nothing.
  disconnect(sessionWatch_);
  disconnect(languageWatch_);
  if (auth_) {
    sessionWatch_ = connect(auth_, &AuthProvider::isAuthenticatedChanged, this,
                            &PremiumButtonController::labelChanged);
  }
  if (theme()) {
    languageWatch_ = connect(theme(), &ThemeController::localeChanged, this,
                             &PremiumButtonController::labelChanged);
  }
  // Emitted even when a holder is missing, because losing the session holder also changes the
  // label to "getKey".
  emit labelChanged();
}

bool PremiumButtonController::signedIn() const {
  return auth_ && auth_->isAuthenticated();
}

QString PremiumButtonController::label() const {
  return text(signedIn() ? "mySubscription" : "getKey");
}

void PremiumButtonController::setAccessGate(ScreenAccessGate* gate) {
  if (accessGate_ == gate) return;
  accessGate_ = gate;
  emit accessGateChanged();
}

void PremiumButtonController::tap() {
  // The application's request talks to the application's backend over its session.
  if (accessGate_ && accessGate_->offersTemporaryKeyAccess()) {
    accessGate_->requestTemporaryKeyAccess(screen());
    return;
  }
  runDetached(requestTemporaryKeyAccess(), errorSink_);
}

QCoro::Task<void> PremiumButtonController::requestTemporaryKeyAccess() {
  TemporaryKeyAccess::Parts parts;
  // These lambdas capture the holders, not this, so they touch nothing of a destroyed controller.
  // Each reads its holder when called, so isSignedIn reports the session as it is then.
  parts.deviceUid = [auth = auth_] { return deviceUidOf(auth); };
  parts.isSignedIn = [auth = auth_] { return auth && auth->isAuthenticated(); };
  parts.telegramUri = [api = api_] { return telegramUriOf(api); };
  parts.startTemporaryVpnForKey = [vpn = vpn_](std::chrono::seconds duration) {
    return startTemporaryVpnOf(vpn, duration);
  };
  parts.ui = std::make_shared<AppKeyAccessUi>(snackBars(), navigation());
  // Copied, not moved, so that the next tap still has the factory.
  parts.makeApiService = makeApiService_;
  return Run(TemporaryKeyAccess(std::move(parts)), screen());
}

}  // namespace tovi::app
