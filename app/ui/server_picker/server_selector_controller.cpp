/*
 * Drives the server choice as one coroutine, selectServer(), which can suspend while the list
 * loads, while the sheet is open, during the access check and during the connection. The card may
 * go away at each of these points, so after every wait the flow asks its token for the controller
 * and stops on null. loadingServers_ and picker_ also keep a second run out while the list loads
 * or the sheet is open, because buttonEnabled() reads both. The card's texts are computed on
 * demand from the connection provider, whose signals are passed on as cardChanged.
 */
#include "ui/server_picker/server_selector_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "exceptions/api_exception.h"
#include "l10n/bidi_text.h"
#include "services/vpn_channel_error_mapper.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

constexpr char kDefaultLanguage[] = "en";
constexpr char kLogFailed[] = "ServerSelectorWidget._openServerPicker failed: ";

QString Text(const AppLocalizations& texts, const char* key) {
  return texts.text(QString::fromLatin1(key));
}

// The view holds the sheet by pointer until it sees the change: the object goes on a later turn
// of the event loop, never inside one of its own calls.
std::shared_ptr<ServerPickerModel> MakeSheet(ServerPickerState state,
                                             const AppLocalizations& texts) {
  // make_shared accepts no deleter, hence the bare new.
  return std::shared_ptr<ServerPickerModel>(new ServerPickerModel(std::move(state), texts),
                                            [](ServerPickerModel* sheet) { sheet->deleteLater(); });
}

}  // namespace

// scopeSnackBars_ must stay declared before scope_: makeScope() assigns it while scope_ is being
// initialised, when a member declared later would not be constructed yet.
ServerSelectorController::ServerSelectorController(QObject* parent)
    : HoldersController(parent), scope_(makeScope()) {
  connect(this, &HoldersController::vpnChanged, this, &ServerSelectorController::watchVpn);
  connect(this, &PageController::partsChanged, this, &ServerSelectorController::followParts);
}

ServerSelectorController::~ServerSelectorController() {
  // The scope ends before the sheet is dismissed, so whatever the dismissal sets off finds it
  // already ended.
  scope_->end();
  if (picker_) picker_->dismiss();
}

void ServerSelectorController::watchVpn() {
  // Without this a replaced provider would go on driving the card, and a repeated call for the
  // same one would deliver each change twice.
  for (const QMetaObject::Connection& watch : vpnWatch_) disconnect(watch);
  vpnWatch_.clear();
  if (vpn_) {
    // The braced list deduces a single type, so these four signals must share one signature. They
    // change what the card shows; the two below only affect the button.
    for (const auto change :
         {&VpnProvider::currentServerChanged, &VpnProvider::selectionModeChanged,
          &VpnProvider::selectedCountryChanged, &VpnProvider::manualPinnedServerIdChanged}) {
      vpnWatch_.push_back(connect(vpn_, change, this, &ServerSelectorController::cardChanged));
    }
    vpnWatch_.push_back(
        connect(vpn_, &VpnProvider::isBusyChanged, this, &ServerSelectorController::publishButton));
    vpnWatch_.push_back(connect(vpn_, &VpnProvider::startInProgressChanged, this,
                                &ServerSelectorController::publishButton));
  }
  emit cardChanged();
  publishButton();
}

void ServerSelectorController::followParts() {
  if (scopeSnackBars_ != snackBars()) {
    // The scope shows through the service it was made with.
    const bool mounted = scope_->mounted();
    scope_->end();
    scope_ = makeScope();
    // The new scope takes over the old one's state: if that had already ended, replacing the snack
    // bar service must not bring the card back to life.
    if (!mounted) scope_->end();
  }
  if (watchedTheme_ != theme()) {
    disconnect(localeWatch_);
    watchedTheme_ = theme();
    if (watchedTheme_) {
      localeWatch_ = connect(watchedTheme_, &ThemeController::localeChanged, this,
                             &ServerSelectorController::cardChanged);
    }
    emit cardChanged();
  }
}

void ServerSelectorController::setAccessGate(ScreenAccessGate* gate) {
  if (accessGate_ == gate) return;
  accessGate_ = gate;
  emit accessGateChanged();
}

std::shared_ptr<ScreenScope> ServerSelectorController::makeScope() {
  scopeSnackBars_ = snackBars();
  // Operations may keep the scope after the card has gone.
  return std::make_shared<ScreenScope>(
      scopeSnackBars_, [self = QPointer<ServerSelectorController>(this)] {
        return self ? self->languageCode() : QString::fromLatin1(kDefaultLanguage);
      });
}

QString ServerSelectorController::languageCode() const {
  if (theme() && AppLocalizations::isSupported(theme()->locale())) return theme()->locale();
  return QString::fromLatin1(kDefaultLanguage);
}

const AppLocalizations& ServerSelectorController::texts() const {
  return lookupAppLocalizations(languageCode());
}

QString ServerSelectorController::title() const {
  const std::shared_ptr<VpnServer> server = vpn_ ? vpn_->currentServer() : nullptr;
  const QString name = server ? server->name.trimmed() : QString();
  return name.isEmpty() ? Text(texts(), "fastestServer") : name;
}

// Three cases. Automatic reads as the "fastestServer" text; a pinned server gives the plain
// country of the current server, empty when there is none; a country choice gives, for "Germany",
// "Fastest in Germany". In the last case a blank stored country is replaced by the current
// server's.
QString ServerSelectorController::subtitle() const {
  if (!vpn_ || vpn_->selectionMode() == ServerSelectionMode::automatic) {
    return Text(texts(), "fastestServer");
  }
  const std::shared_ptr<VpnServer> server = vpn_->currentServer();
  const QString serverCountry = server ? server->country : QString();
  if (vpn_->manualPinnedServerId()) return serverCountry;
  QString country = vpn_->selectedCountry().value_or(QString()).trimmed();
  if (country.isEmpty()) country = serverCountry.trimmed();
  // A stored choice naming no country would read "Fastest in " and nothing.
  if (country.isEmpty()) return Text(texts(), "fastestServer");
  return texts().text(QStringLiteral("fastestInCountry"), {{QStringLiteral("country"), country}});
}

QString ServerSelectorController::flag() const {
  const std::shared_ptr<VpnServer> server = vpn_ ? vpn_->currentServer() : nullptr;
  return server ? server->flag : QString();
}

QString ServerSelectorController::country() const {
  if (!vpn_) return QString();
  const std::shared_ptr<VpnServer> server = vpn_->currentServer();
  return server ? server->country : vpn_->selectedCountryText();
}

bool ServerSelectorController::buttonEnabled() const {
  return vpn_ && !vpn_->isBusy() && !vpn_->startInProgress() && !loadingServers_ && !picker_;
}

// buttonEnabled_ is the last value announced, not the live one. Whatever changes an input of
// buttonEnabled() has to call this afterwards, or the view keeps the old state.
void ServerSelectorController::publishButton() {
  const bool enabled = buttonEnabled();
  if (enabled == buttonEnabled_) return;
  buttonEnabled_ = enabled;
  emit buttonEnabledChanged();
}

void ServerSelectorController::setLoadingServers(bool loading) {
  if (loadingServers_ == loading) return;
  loadingServers_ = loading;
  emit loadingServersChanged();
  publishButton();
}

void ServerSelectorController::setPicker(std::shared_ptr<ServerPickerModel> picker) {
  if (picker_ == picker) return;
  picker_ = std::move(picker);
  emit pickerChanged();
  publishButton();
}

void ServerSelectorController::showMessage(const QString& text) {
  SnackBar snackBar;
  snackBar.text = text;
  scope_->showFloatingSnackBar(std::move(snackBar));
}

void ServerSelectorController::openPicker() {
  // A QCoro task starts at once and runs up to its first suspension inside this call. Destroying
  // the Task object does not cancel the coroutine.
  QCoro::Task<void> flow = selectServer();
  // Runs to its end on the event loop; it never fails.
  (void)flow;
}

QCoro::Task<void> ServerSelectorController::selectServer() {
  // This also guarantees that vpn_ is set, so getServers() below needs no check of its own.
  if (!buttonEnabled()) co_return;
  const Token token = this->token();
  // The provider can be destroyed during a wait, which turns this pointer null; it is tested again
  // before each later use.
  const QPointer<VpnProvider> vpn = vpn_;
  const AppLocalizations& texts = this->texts();
  try {
    // 1-2: the list.
    setLoadingServers(true);
    std::optional<VpnServerSource::Servers> listed;
    // The catch blocks only word the failure. Showing it needs the controller, which may be gone
    // by then, so that waits until the token has been asked.
    QString failure;
    try {
      QCoro::Task<VpnServerSource::Servers> fetch = vpn->getServers();
      listed = co_await std::move(fetch);
    } catch (const ApiException& error) {
      failure = bidi::joined(Text(texts, "loadServersError") + QLatin1Char(' '), error.message());
    } catch (...) {
      failure = Text(texts, "loadServersError");
    }
    // From here on members are reached through self, not this, because the object may have been
    // destroyed during the wait.
    ServerSelectorController* self = token.get();
    if (!self) co_return;
    // This can enable the button for a moment, until setPicker() below disables it again. Keep
    // co_await out of that stretch, or a click could start a second run.
    self->setLoadingServers(false);
    // An empty optional means the fetch threw. An empty list is a success and gets the
    // "noServersAvailable" message further down.
    if (!listed) {
      self->showMessage(failure);
      co_return;
    }

    // 3: the available ones.
    VpnServerSource::Servers servers;
    // Null entries are dropped too, so servers.front() can be dereferenced for the access check.
    std::copy_if(listed->begin(), listed->end(), std::back_inserter(servers),
                 [](const auto& server) { return server && server->available; });
    if (servers.empty() || !vpn) {
      self->showMessage(Text(texts, "noServersAvailable"));
      co_return;
    }

    // 4: the sheet.
    const std::shared_ptr<ServerPickerModel> sheet = MakeSheet(
        ServerPickerState(servers, vpn->serverSelection(), Text(texts, "otherCountry")), texts);
    self->setPicker(sheet);
    // pickerChanged has just run and may already have ended the sheet. Its signal would then be
    // past, and waiting for it would never return.
    if (!sheet->finished()) co_await qCoro(sheet.get(), &ServerPickerModel::ended);
    self = token.get();
    if (!self) co_return;
    // The local pointer keeps the sheet alive, so its result can still be read after the
    // controller lets go of it. No result means nothing was chosen, and the flow ends silently.
    self->setPicker(nullptr);
    if (!sheet->result() || !vpn) co_return;
    const ServerPickerResult result = *sheet->result();

    // 5: the access check, for the chosen server, else the current one, else the first.
    std::shared_ptr<VpnServer> checked = result.server ? result.server : vpn->currentServer();
    if (!checked) checked = servers.front();
    bool allowed = false;
    bool checkFailed = false;
    try {
      const QPointer<ScreenAccessGate> gate = self->accessGate_;
      // Without the gate nothing may start: the check counts as failed.
      if (!gate) throw std::logic_error("the server card has no access gate");
      QCoro::Task<bool> check = gate->ensureVpnAccessAllowed(self->scope_, *checked);
      allowed = co_await std::move(check);
    } catch (...) {
      AppLogger::log(QLatin1String(kLogFailed) +
                     VpnChannelErrorMapper::textOf(std::current_exception()));
      checkFailed = true;
    }
    self = token.get();
    if (!self) co_return;
    // Only a check that threw gets a message from here; a plain refusal ends the flow without one.
    if (checkFailed) {
      self->showMessage(Text(texts, "connectServerError"));
      co_return;
    }
    if (!allowed || !vpn) co_return;

    // 6-7: the connection manager stores the choice and (re)connects.
    const std::optional<User> user = self->user();
    // For automatic this passes no country, no server and true; for a server tapped under Germany,
    // "Germany", that server and false.
    QCoro::Task<bool> apply =
        vpn->applyServerSelectionAndConnect(result.country, result.server, result.automatic, user);
    const bool connected = co_await std::move(apply);
    self = token.get();
    if (connected || !self || !vpn) co_return;
    // The provider's own error text takes precedence; the general message stands in when it is
    // blank.
    const QString error = vpn->errorText().trimmed();
    self->showMessage(error.isEmpty() ? Text(texts, "connectServerError") : error);
  } catch (...) {
    AppLogger::log(QLatin1String(kLogFailed) +
                   VpnChannelErrorMapper::textOf(std::current_exception()));
    if (ServerSelectorController* self = token.get()) {
      // Both are reset because the exception may come from any step, and either one left set would
      // keep the button disabled for good. Each call does nothing if its value is already clear.
      self->setLoadingServers(false);
      self->setPicker(nullptr);
      self->showMessage(Text(texts, "connectServerError"));
    }
  }
}

}  // namespace tovi::app
