/*
 * Turns the VPN provider's state and the button's own tap flags into what the power button shows,
 * and runs its taps and cancels. Provider signals and flag changes meet in refresh, which derives
 * a Display and signals only a difference. A tap goes through onTap, _handleTap and _start: find a
 * server, then stop the VPN, or check access, repair once if that can help, and start. Each tap
 * carries a generation number, and a cancel marks the newest one, so a tap resumed after a wait
 * can tell that it no longer counts.
 */
#include "ui/connect/power_button_controller.h"

#include <exception>
#include <utility>

#include "exceptions/api_exception.h"
#include "l10n/app_localizations.h"
#include "l10n/bidi_text.h"
#include "services/server_list.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

// The button's own texts are the same in every language.
constexpr char kNoServer[] = "No VPN server is currently available. Please try again.";
// The ellipsis is outside ASCII, so these texts are read with fromUtf8; fromLatin1 would garble
// it.
constexpr char kDisconnectingTitle[] = "Disconnecting\u2026";
constexpr char kSwitchingTitle[] = "Switching server\u2026";
constexpr char kConnectingTitle[] = "Connecting\u2026";
constexpr char kDisconnectingHint[] = "Please wait while we disconnect safely.";
constexpr char kSwitchingHint[] = "Please wait while we prepare the new server.";
constexpr char kConnectingHint[] = "Please wait while we connect you securely.";
constexpr char kCancelLabel[] = "Cancel connection";
constexpr char kCancellingLabel[] = "Cancelling\u2026";
constexpr char kCancelAccessible[] = "Cancel VPN connection";
constexpr char kCancellingAccessible[] = "Cancelling VPN connection";
constexpr char kBadge[] = "Connected";
constexpr char kDefaultLanguage[] = "en";

// Error report types of the access check and its repairs.
constexpr char kLocalException[] = "local_exception";
constexpr char kDeviceRepairFailed[] = "device_repair_failed";
constexpr char kServerRepairFailed[] = "server_repair_failed";
constexpr char kAccessStack[] = "PowerButtonWidget._handleTap > ensureVpnAccessAllowed";
constexpr char kDeviceRepairStack[] =
    "PowerButtonWidget._handleTap > registerDeviceIfNeeded(forceRefresh) > "
    "ensureVpnAccessAllowed";
constexpr char kServerRepairStack[] =
    "PowerButtonWidget._handleTap > refreshCurrentServerIfStale > ensureVpnAccessAllowed";
constexpr char kServerWord[] = "server";
constexpr char kTapFailed[] = "PowerButtonWidget tap failed: ";
constexpr char kApiTypePrefix[] = "ApiErrorType.";

// The sizes of the three classes.
constexpr double kCompactBelowWidth = 430;
constexpr double kCompactBelowHeight = 650;
constexpr double kSquareLandscape = 190;
constexpr double kSquareCompact = 224;
constexpr double kSquare = 240;
constexpr double kDiameterLandscape = 150;
constexpr double kDiameter = 180;
constexpr double kIconLandscape = 60;
constexpr double kIcon = 72;
constexpr double kOuterRadiusLandscape = 102;
constexpr double kInnerRadiusLandscape = 88;
constexpr double kOuterRadius = 122;
constexpr double kInnerRadius = 106;

// An unsupported language falls back to English before the lookup. Being free of the button, this
// also works after a wait in which the button was destroyed.
QString TextKey(const QString& language, const char* key) {
  const QString code =
      AppLocalizations::isSupported(language) ? language : QString::fromLatin1(kDefaultLanguage);
  return lookupAppLocalizations(code).text(QString::fromLatin1(key));
}

// Rethrows to find the type, as an exception_ptr cannot be inspected directly. The failure must
// not be null; both callers test theirs first.
std::optional<ApiException> ApiFailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    return error;
  } catch (...) {
    return std::nullopt;
  }
}

// "timeout", "serverUnavailable", ...
QString TypeName(ApiErrorType type) {
  QString name = toString(type);
  // sizeof counts the closing zero, hence the 1 taken off: 13 characters go and
  // "ApiErrorType.timeout" becomes "timeout".
  if (name.startsWith(QLatin1String(kApiTypePrefix)))
    name.remove(0, int(sizeof kApiTypePrefix) - 1);
  return name;
}

// Where a tap's failure goes when the button was given no error hooks.
class LoggedFailures : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override {
    AppLogger::log(QString::fromUtf8(kTapFailed) + VpnChannelErrorMapper::textOf(error));
  }
};

}  // namespace

// The present tap's view of the button's screen: shown while the tap is neither cancelled nor
// superseded, so a cancelled tap's access check shows no denial.
class PowerButtonController::TapScreen : public ScreenContext {
 public:
  TapScreen(std::shared_ptr<ScreenScope> scope, QPointer<PowerButtonController> button,
            std::uint64_t generation)
      : scope_(std::move(scope)), button_(std::move(button)), generation_(generation) {}

  void showFloatingSnackBar(SnackBar snackBar) override {
    if (mounted()) scope_->showFloatingSnackBar(std::move(snackBar));
  }
  bool mounted() const override {
    // The order matters: button_ is tested before cancelled is called on it, because an access
    // check can hold this screen longer than the button lives.
    return scope_->mounted() && button_ && !button_->cancelled(generation_);
  }
  QString languageCode() const override { return scope_->languageCode(); }

 private:
  std::shared_ptr<ScreenScope> scope_;
  QPointer<PowerButtonController> button_;
  std::uint64_t generation_;
};

PowerButtonController::Display PowerButtonController::deriveDisplay(const DisplayInputs& in) {
  const bool connected = in.viewState == VpnViewState::connected;
  const bool starting =
      in.viewState == VpnViewState::preparing || in.viewState == VpnViewState::connecting;
  const bool disconnecting = in.viewState == VpnViewState::disconnecting;
  // A tap that stops the VPN does not count here, so the button keeps its connected look until the
  // state turns to disconnecting. A starting tap counts at once, before the provider's state has
  // moved.
  const bool tapStarts = in.tapInProgress && in.tapStartsConnection;

  Display display;
  display.disconnecting = disconnecting;
  // A server switch takes the connected look away even while the state is still connected; the
  // next expression then shows it as work.
  display.showConnected = connected && !tapStarts && !disconnecting && !in.switchingServer;
  display.working =
      !disconnecting && !display.showConnected && (starting || in.switchingServer || tapStarts);
  display.animating = display.working || disconnecting;
  // Once the new connection is preparing or connecting, the text changes from switching to
  // connecting.
  display.switchingLabel = in.switchingServer && !disconnecting && !starting;
  // tapInProgress is needed besides animating: a tap on a connected button animates nothing until
  // the disconnect begins, yet a second tap must not get in.
  display.tapsBlocked = display.animating || in.tapInProgress || !in.appReady;
  // A cancel under way keeps its button, disabled and saying "Cancelling…": pressing it asks
  // for the cancel, so without this that look would never be shown.
  display.showCancel =
      !connected &&
      ((!disconnecting && !in.cancelRequested && (in.startInProgress || starting || tapStarts)) ||
       in.isCancelling);
  display.isCancelling = in.isCancelling;
  // Red is for disconnecting alone; idle, error and every working state are blue.
  display.tone = display.showConnected ? Tone::Green : disconnecting ? Tone::Red : Tone::Blue;
  return display;
}

PowerButtonController::Sizes PowerButtonController::sizesFor(double width, double height) {
  Sizes sizes;
  // A square window is not landscape. Landscape decides the square's size before compact does: 800
  // by 600 is both and gets 190, while 400 by 800 is compact only and gets 224 with the full
  // diameter of 180.
  sizes.landscape = width > height;
  sizes.compact = width < kCompactBelowWidth || height < kCompactBelowHeight;
  sizes.square = sizes.landscape ? kSquareLandscape : sizes.compact ? kSquareCompact : kSquare;
  sizes.diameter = sizes.landscape ? kDiameterLandscape : kDiameter;
  sizes.icon = sizes.landscape ? kIconLandscape : kIcon;
  sizes.outerRadius = sizes.landscape ? kOuterRadiusLandscape : kOuterRadius;
  sizes.innerRadius = sizes.landscape ? kInnerRadiusLandscape : kInnerRadius;
  return sizes;
}

QString PowerButtonController::stateText(VpnViewState state) {
  // There is no default case, so a compiler can warn when a state is added without a text; the
  // empty string after the switch is for a value outside the enumeration.
  switch (state) {
    case VpnViewState::idle:
      return QString::fromUtf8("Disconnected");
    case VpnViewState::loadingServer:
      return QString::fromUtf8("Loading server...");
    case VpnViewState::preparing:
      return QString::fromUtf8("Preparing VPN...");
    case VpnViewState::connecting:
      return QString::fromUtf8("Connecting to server...");
    case VpnViewState::connected:
      return QString::fromUtf8("Connected");
    case VpnViewState::disconnecting:
      return QString::fromUtf8("Disconnecting...");
    case VpnViewState::reconnectRequired:
      return QString::fromUtf8("Reconnect required");
    case VpnViewState::error:
      return QString::fromUtf8("Connection error");
  }
  return QString();
}

// Until the window's size arrives, 0 by 0 gives the compact portrait sizes. followSnackBars is
// also called directly because it creates scope_, which showSnack, token and the destructor use
// without a null check.
PowerButtonController::PowerButtonController(QObject* parent)
    : HoldersController(parent), sizes_(sizesFor(0, 0)) {
  connect(this, &HoldersController::vpnChanged, this, &PowerButtonController::watchVpn);
  connect(this, &PageController::partsChanged, this, &PowerButtonController::followSnackBars);
  followSnackBars();
}

PowerButtonController::~PowerButtonController() {
  // An access check may still hold a TapScreen that shares this scope, so the scope is ended here
  // rather than left to its last owner.
  scope_->end();
}

void PowerButtonController::watchVpn() {
  // Connections to the previous provider go first, or its changes would still redraw a button that
  // now belongs to another one.
  for (const QMetaObject::Connection& watch : vpnWatch_) disconnect(watch);
  vpnWatch_.clear();
  if (vpn_) {
    // The braced list is deduced as one type, so a signal added here needs the same signature as
    // the others.
    for (auto signal : {&VpnProvider::viewStateChanged, &VpnProvider::switchingServerChanged,
                        &VpnProvider::startInProgressChanged, &VpnProvider::appReadyChanged}) {
      vpnWatch_.push_back(connect(vpn_, signal, this, &PowerButtonController::refresh));
    }
  }
  // Needed without a provider too: the display then falls back to the defaults of DisplayInputs.
  refresh();
}

void PowerButtonController::followSnackBars() {
  // partsChanged may concern another part. Ending the scope for that would cut off a tap under
  // way, so the same snack bars keep their scope.
  if (scope_ && scopeSnackBars_ == snackBars()) return;
  scopeSnackBars_ = snackBars();
  if (scope_) scope_->end();
  // The scope can outlive the button, hence the QPointer. The language is read at each call and so
  // follows the theme's locale, with English when the button or its theme is gone.
  scope_ = std::make_shared<ScreenScope>(scopeSnackBars_, [self = QPointer(this)] {
    return self && self->theme() ? self->theme()->locale() : QString::fromLatin1(kDefaultLanguage);
  });
}

void PowerButtonController::setServices(PowerButtonServices* services) {
  if (services_ == services) return;
  services_ = services;
  emit servicesChanged();
}

void PowerButtonController::setWindowWidth(double width) {
  windowWidth_ = width;
  reshape();
}

void PowerButtonController::setWindowHeight(double height) {
  windowHeight_ = height;
  reshape();
}

void PowerButtonController::reshape() {
  const Sizes sizes = sizesFor(windowWidth_, windowHeight_);
  // Width and height arrive one at a time and often; a resize that stays within the same class
  // signals nothing.
  if (sizes == sizes_) return;
  sizes_ = sizes;
  emit sizesChanged();
}

QString PowerButtonController::overlayTitle() const {
  if (overlay_.disconnecting) return QString::fromUtf8(kDisconnectingTitle);
  return QString::fromUtf8(overlay_.switchingLabel ? kSwitchingTitle : kConnectingTitle);
}

QString PowerButtonController::overlayHint() const {
  if (overlay_.disconnecting) return QString::fromUtf8(kDisconnectingHint);
  return QString::fromUtf8(overlay_.switchingLabel ? kSwitchingHint : kConnectingHint);
}

QString PowerButtonController::cancelLabel() const {
  return QString::fromUtf8(isCancelling_ ? kCancellingLabel : kCancelLabel);
}

QString PowerButtonController::cancelAccessibleName() const {
  return QString::fromUtf8(isCancelling_ ? kCancellingAccessible : kCancelAccessible);
}

QString PowerButtonController::badgeLabel() const {
  return QString::fromUtf8(kBadge);
}

PowerButtonController::Token PowerButtonController::token() const {
  // The token's type takes a non-const button, hence the cast. It is bound to the scope of this
  // moment, not to one that followSnackBars may make later.
  return Token(const_cast<PowerButtonController*>(this), scope_);
}

void PowerButtonController::refresh() {
  DisplayInputs inputs;
  if (vpn_) {
    inputs.viewState = vpn_->viewState();
    inputs.switchingServer = vpn_->switchingServer();
    inputs.startInProgress = vpn_->startInProgress();
    inputs.appReady = vpn_->appReady();
  }
  // display_ takes the tap's own flags only here, so code that changes one of them must call
  // refresh afterwards.
  inputs.tapInProgress = tapInProgress_;
  inputs.tapStartsConnection = tapStartsConnection_;
  inputs.cancelRequested = cancelRequested_;
  inputs.isCancelling = isCancelling_;
  const Display display = deriveDisplay(inputs);
  if (display == display_) return;
  display_ = display;
  // Once the work ends the overlay fades out still saying what it was about.
  if (display.animating) overlay_ = display;
  emit displayChanged();
}

void PowerButtonController::resetTap() {
  // cancelRequested_ is left set on purpose of the display: it keeps the cancel button hidden
  // while a cancelled start winds down, and the next tap clears it.
  tapInProgress_ = false;
  tapStartsConnection_ = false;
  isCancelling_ = false;
  refresh();
}

void PowerButtonController::showSnack(const QString& text) {
  SnackBar snackBar;
  snackBar.text = text;
  scope_->showFloatingSnackBar(std::move(snackBar));
}

void PowerButtonController::report(const QString& errorType, const QString& message,
                                   const QString& stack, std::optional<int> statusCode) const {
  // Without services or a report hook the report is dropped; the callers show their message either
  // way.
  if (services_ && services_->parts().report) {
    services_->parts().report(errorType, message, stack, statusCode);
  }
}

std::shared_ptr<ErrorSink> PowerButtonController::errorHooks() const {
  if (services_ && services_->parts().errorHooks) return services_->parts().errorHooks;
  return std::make_shared<LoggedFailures>();
}

void PowerButtonController::tap() {
  if (display_.tapsBlocked) return;
  runDetached(onTap(), errorHooks());
}

void PowerButtonController::cancelConnect() {
  // tapsBlocked is not looked at, since it is true while a start is shown, just when a cancel is
  // wanted.
  runDetached(_cancelConnect(), errorHooks());
}

QCoro::Task<void> PowerButtonController::onTap() {
  // One provider serves this whole method even if vpn_ is set anew during a wait. It can still be
  // destroyed, so it is tested again after each one.
  const QPointer<VpnProvider> provider = vpn_;
  if (!provider) co_return;
  // A state change since the button was last drawn.
  if (provider->isBusy() || tapInProgress_) {
    showSnack(stateText(provider->viewState()));
    co_return;
  }
  const Token token = this->token();
  const std::uint64_t generation = ++tapGeneration_;
  cancelRequested_ = false;
  // Decided before the first wait, while the state still tells what the tap was for; a start
  // changes that state as it goes on.
  tapStartsConnection_ =
      provider->viewState() != VpnViewState::connected && !provider->isVpnRunning();
  tapInProgress_ = true;
  tapScreen_ = std::make_shared<TapScreen>(scope_, QPointer(this), generation);
  refresh();

  // The failure is held back until the button has been reset, then thrown on to the caller.
  // Without that a throw would leave tapInProgress_ set and the button blocked.
  std::exception_ptr failure;
  try {
    // Three sources in turn: the current server, the one loadServer brings, then the fastest. Each
    // later one is asked only when the earlier ones left none.
    std::shared_ptr<VpnServer> server = provider->currentServer();
    if (!server && provider) {
      co_await provider->loadServer();
      if (provider) server = provider->currentServer();
    }
    if (!server && provider && token.mounted()) {
      co_await provider->loadFastestServer();
      if (provider) server = provider->currentServer();
    }
    // From here on this may be destroyed, so the button is reached through the token.
    PowerButtonController* self = token.get();
    if (self && provider && !self->cancelled(generation)) {
      if (server) {
        co_await self->_handleTap(generation, server);
      } else {
        const QString error = provider->errorText().trimmed();
        self->showSnack(error.isEmpty() ? QString::fromUtf8(kNoServer) : error);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the present tap resets the button: a cancelled one was reset by its cancel, and a
  // later tap may be running by now.
  PowerButtonController* self = token.get();
  // Suppose tap 1 is cancelled and tap 2 starts before tap 1's wait ends: tapGeneration_ is then
  // 2, tap 1 holds 1, and tap 2's flags stay untouched.
  if (self && self->tapGeneration_ == generation) self->resetTap();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PowerButtonController::_handleTap(std::uint64_t generation,
                                                    std::shared_ptr<VpnServer> server) {
  const QPointer<VpnProvider> provider = vpn_;
  if (!provider || !provider->appReady() || provider->isBusy()) co_return;
  // The direction is decided again from the present state, not from tapStartsConnection_, because
  // loading a server may have taken a while.
  if (provider->viewState() == VpnViewState::connected || provider->isVpnRunning()) {
    co_await provider->stopVpn(false, true);
    co_return;
  }
  if (cancelled(generation)) co_return;
  co_await _start(generation, std::move(server));
}

QCoro::Task<void> PowerButtonController::_start(std::uint64_t generation,
                                                std::shared_ptr<VpnServer> server) {
  const Token token = this->token();
  const QPointer<PowerButtonServices> services = services_;
  // Read before the first wait, so later messages can be looked up without the button.
  const QString language = scope_->languageCode();
  const QString cannotStart = TextKey(language, "vpnCannotStartError");
  // A missing access check refuses the start; it does not skip the check.
  if (!services || !services->parts().accessCheck) {
    showSnack(cannotStart);
    co_return;
  }
  // Everything after a wait goes through self, checked: the button may be gone.
  const auto alive = [&]() -> PowerButtonController* {
    // Null once the button, its provider or the services are gone or the tap is cancelled. The
    // answer holds only until the next co_await, so it is asked for again after each one. The
    // captures refer to this coroutine's own locals, so the lambda must not leave it.
    PowerButtonController* self = token.get();
    return self && !self->cancelled(generation) && services && self->vpn_ ? self : nullptr;
  };
  const PowerButtonServices::Parts parts = services->parts();
  // A later tap replaces tapScreen_; this copy keeps the check tied to its own tap, so a cancel
  // silences it.
  std::shared_ptr<ScreenContext> screen = tapScreen_;

  bool allowed = false;
  std::exception_ptr failure;
  try {
    // The start refreshes its server from the backend: that request runs beside the check.
    if (QPointer<VpnProvider> provider = vpn_) provider->serverList().prefetchForConnection();
    VpnServer record = *server;
    allowed = co_await parts.accessCheck(screen, record);
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the failure is stored and the repair runs
    // after the block.
    failure = std::current_exception();
  }

  if (failure) {
    const std::optional<ApiException> api = ApiFailureOf(failure);
    PowerButtonController* self = alive();
    // A failure that did not come from the API has no status to choose a repair by, so it ends the
    // tap.
    if (!api) {
      if (self) {
        self->report(QString::fromUtf8(kLocalException), VpnChannelErrorMapper::textOf(failure),
                     QString::fromUtf8(kAccessStack), std::nullopt);
        self->showSnack(cannotStart);
      }
      co_return;
    }
    const std::optional<int> status = api->statusCode();
    // The status and the word together choose the repair: a 404 or 422 whose message contains
    // "server" refreshes the server, in whatever case the word is written.
    const bool mentionsServer = (status == 404 || status == 422) &&
                                api->message().toLower().contains(QLatin1String(kServerWord));
    // A 404 that does not mention a server is taken as an unknown device. A 422 without the word,
    // or a status such as 500, gets no repair.
    const bool deviceRepair = status == 404 && !mentionsServer;
    if (!mentionsServer && !deviceRepair) {
      if (self) {
        // Being offline gets its own message and is not reported.
        if (api->type() != ApiErrorType::noInternet) {
          self->report(TypeName(api->type()), api->message(), QString::fromUtf8(kAccessStack),
                       status);
        }
        self->showSnack(api->type() == ApiErrorType::noInternet
                            ? TextKey(language, "noInternetVpnError")
                            : cannotStart);
      }
      co_return;
    }
    if (!self) co_return;

    // One repair and one retry.
    std::exception_ptr repairFailure;
    try {
      if (deviceRepair) {
        co_await parts.repairDevice();
      } else {
        const QPointer<VpnProvider> provider = self->vpn_;
        std::shared_ptr<VpnServer> fresh =
            co_await provider->serverList().refreshCurrentServerIfStale();
        // No fresh server means the old one is kept. A new one replaces it for both the second
        // check and the start.
        if (fresh) server = std::move(fresh);
      }
      // The repair was a wait as well: a tap cancelled meanwhile does not repeat the check.
      if (alive()) {
        VpnServer record = *server;
        allowed = co_await parts.accessCheck(screen, record);
      } else {
        co_return;
      }
    } catch (...) {
      repairFailure = std::current_exception();
    }
    // A throw from the repair and one from the second check both end here, reported under the kind
    // of repair tried, so there is no further round.
    if (repairFailure) {
      if (PowerButtonController* failed = alive()) {
        const std::optional<ApiException> repairApi = ApiFailureOf(repairFailure);
        failed->report(QString::fromUtf8(deviceRepair ? kDeviceRepairFailed : kServerRepairFailed),
                       VpnChannelErrorMapper::textOf(repairFailure),
                       QString::fromUtf8(deviceRepair ? kDeviceRepairStack : kServerRepairStack),
                       repairApi ? repairApi->statusCode() : std::nullopt);
        failed->showSnack(deviceRepair ? TextKey(language, "deviceSetupError") : cannotStart);
      }
      co_return;
    }
  }

  // A refusal is already on screen.
  PowerButtonController* self = alive();
  // allowed comes from the first check, or from the second after a repair; it stays false if
  // neither granted access.
  if (!self || !allowed) co_return;
  const QPointer<VpnProvider> provider = self->vpn_;
  const std::optional<User> user = self->user();
  std::exception_ptr startFailure;
  try {
    co_await provider->startVpn(user, server);
  } catch (...) {
    startFailure = std::current_exception();
  }
  // Asked again after the start: when the tap was cancelled meanwhile, its error is not shown.
  self = alive();
  if (!self || !provider) co_return;
  const QString error = provider->errorText().trimmed();
  // The provider's own error text comes first; the exception's text is used only when that is
  // empty.
  if (startFailure) {
    self->showSnack(!error.isEmpty()
                        ? error
                        : bidi::joined(TextKey(language, "startVpnError") + QString::fromUtf8(": "),
                                       VpnChannelErrorMapper::textOf(startFailure)));
    co_return;
  }
  // startVpn can also return without throwing and without a connection, so the outcome is checked
  // too. Either sign of a running VPN is enough to stay silent.
  if (!provider->isVpnRunning() && provider->viewState() != VpnViewState::connected) {
    self->showSnack(!error.isEmpty() ? error : TextKey(language, "startVpnError"));
  }
}

QCoro::Task<void> PowerButtonController::_cancelConnect() {
  // A second press during a cancel does nothing, so cancelConnection is not called again.
  if (isCancelling_) co_return;
  const QPointer<VpnProvider> provider = vpn_;
  const Token token = this->token();
  cancelRequested_ = true;
  isCancelling_ = true;
  // The tap under way gives up at its next check; nothing it shows follows.
  cancelledThrough_ = tapGeneration_;
  refresh();
  std::exception_ptr failure;
  try {
    if (provider) co_await provider->cancelConnection();
  } catch (...) {
    failure = std::current_exception();
  }
  // The button is freed even when the cancel failed, and only then is the failure passed on. The
  // cancelled tap may still be waiting; it finds itself cancelled when it resumes.
  if (PowerButtonController* self = token.get()) self->resetTap();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tovi::app
