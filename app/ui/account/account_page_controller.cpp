/*
 * Turns account, usage, plan and subscription history data into ready-made rows and cards for a
 * page, and runs the page's actions as detached coroutines. The getters build their values anew
 * from the attached providers; viewChanged tells the page to read them again, and follow ties the
 * providers' signals to it. An action such as refresh starts a task that gets the page as a token
 * and looks it up again after a wait, since page and providers may be destroyed meanwhile. Plans
 * differ: _loadPlans keeps the fetched list in the controller, where currentPlan finds it.
 */
#include "ui/account/account_page_controller.h"

#include <QDesktopServices>
#include <QMetaMethod>

#include <chrono>
#include <exception>
#include <utility>

#include "services/desktop_file_sharer.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/zone_error_sink.h"
#include "utils/date_text.h"
#include "utils/file_logger.h"
#include "utils/number_text.h"

namespace tovi::app {
namespace {

// "Upgrade Plan" opens the messenger link behind a temporary tunnel of this length.
constexpr std::chrono::seconds kSubscribeSessionLength{600};
constexpr char kActiveSubscription[] = "active";

// The diagnostic-log card and its notices are English in every language.
constexpr char kLogsTitle[] = "Diagnostic Logs";
constexpr char kLogsHint[] =
    "Admin tools for exporting the application log files from this device.";
constexpr char kSaveLogs[] = "Save Logs";
constexpr char kShareLogs[] = "Share Logs";
constexpr char kLogsSavedTo[] = "Logs saved to ";
constexpr char kNoLogsSaved[] = "No log files were saved.";
constexpr char kSaveFailed[] = "Unable to save logs: ";
constexpr char kNoLogsAvailable[] = "No log files are available.";
constexpr char kShareFailed[] = "Unable to share logs: ";

QVariantMap Row(const QString& label, const QString& value) {
  return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

QVariantMap Tile(const char* kind, const QString& label, const QString& value) {
  return QVariantMap{{QStringLiteral("kind"), QString::fromUtf8(kind)},
                     {QStringLiteral("label"), label},
                     {QStringLiteral("value"), value}};
}

// Reduces a provider's state to one thing to show: loading hides the error and the tiles, an error
// hides the tiles. The caller may therefore fill the tiles without looking at the state first.
// Without a provider the card is neither loading nor failed and has whatever tiles were passed,
// which is none for both callers.
QVariantMap UsageCard(const LoadingProvider* holder, QVariantList tiles) {
  const bool loading = holder && holder->isLoading();
  const QString error = holder ? holder->errorText() : QString();
  if (loading || !error.isEmpty()) tiles.clear();
  return QVariantMap{{QStringLiteral("loading"), loading},
                     {QStringLiteral("error"), loading ? QString() : error},
                     {QStringLiteral("tiles"), tiles}};
}

}  // namespace

AccountPageController::AccountPageController(QObject* parent)
    : PageController(parent),
      openUrl_([](const QUrl& link) { return QDesktopServices::openUrl(link); }),
      errors_(std::make_shared<ZoneErrorSink>()) {
  // The theme controller can be replaced when the parts change, so the old locale connection is
  // dropped first; otherwise a former theme would go on redrawing the page. The theme is followed
  // from the first partsChanged on, not from construction.
  connect(this, &PageController::partsChanged, this, [this] {
    disconnect(localeFollowed_);
    if (theme()) {
      localeFollowed_ = connect(theme(), &ThemeController::localeChanged, this,
                                &AccountPageController::viewChanged);
    }
    emit viewChanged();
  });
}

void AccountPageController::follow(QObject* holder) {
  if (!holder) return;
  // Every notification of the holder redraws the page: connect to each of its signals.
  const QMetaObject* meta = holder->metaObject();
  const QMetaMethod redraw = QMetaMethod::fromSignal(&AccountPageController::viewChanged);
  // Method indexes run through the whole inheritance chain, base class first. Starting after
  // QObject's own methods leaves out destroyed and objectNameChanged but still takes in signals
  // that a holder inherits from classes in between.
  for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    // Signals that carry arguments are passed over, so a holder has to announce a visible change
    // through a parameterless one.
    if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0) {
      connect(holder, method, this, redraw);
    }
  }
}

// The common path of the provider setters. Setting the same holder again does nothing, which keeps
// follow from connecting its signals twice. With redraws, the old holder is cut off from this page
// before the new one is followed; without it (the API and VPN providers, which no getter reads)
// the holder's signals are left alone. The field is a guarded pointer and does not own the holder:
// it turns null when the holder is destroyed.
template <typename Holder>
void AccountPageController::setHolder(QPointer<Holder>& field, Holder* holder, bool redraws) {
  if (field == holder) return;
  if (field && redraws) disconnect(field, nullptr, this, nullptr);
  field = holder;
  if (redraws) follow(holder);
  emit holdersChanged();
  if (redraws) emit viewChanged();
}

void AccountPageController::setAuth(AuthProvider* auth) {
  setHolder(auth_, auth, true);
}

void AccountPageController::setApi(ApiProvider* api) {
  setHolder(api_, api, false);
}

void AccountPageController::setUserUsage(UserUsageProvider* usage) {
  setHolder(userUsage_, usage, true);
}

void AccountPageController::setDeviceUsage(DeviceUsageProvider* usage) {
  setHolder(deviceUsage_, usage, true);
}

void AccountPageController::setHistory(SubscriptionHistoryProvider* history) {
  setHolder(history_, history, true);
}

void AccountPageController::setVpn(VpnProvider* vpn) {
  setHolder(vpn_, vpn, false);
}

void AccountPageController::setLogExport(std::shared_ptr<LogExportService> logExport) {
  logExport_ = std::move(logExport);
}

void AccountPageController::setUrlOpener(UrlOpener opener) {
  openUrl_ = std::move(opener);
}

// Made on first use unless setLogExport supplied one; passing null there brings the default back
// at the next export. Callers hold the returned shared pointer, so replacing the service during an
// export does not destroy the one at work.
std::shared_ptr<LogExportService> AccountPageController::logExport() {
  if (!logExport_) {
    logExport_ =
        std::make_shared<LogExportService>(FileLogger(), std::make_shared<DesktopFileSharer>());
  }
  return logExport_;
}

QString AccountPageController::text(const char* key) const {
  return texts().text(QString::fromUtf8(key));
}

std::optional<User> AccountPageController::user() const {
  return auth_ ? auth_->user() : std::nullopt;
}

std::optional<Plan> AccountPageController::currentPlan() const {
  return _resolveCurrentPlan(user(), plans_);
}

// Looks for the user's plan by id through the whole list before trying the id's text against the
// plan keys. The two passes matter: for planId 7, a plan with id 7 wins even if a plan with key
// "7" stands earlier in the list. Empty when there is no user, no plan id or no match, which is
// also the case until the plans have loaded.
std::optional<Plan> AccountPageController::_resolveCurrentPlan(const std::optional<User>& user,
                                                               const std::vector<Plan>& plans) {
  if (!user || !user->planId) return std::nullopt;
  const qint64 planId = *user->planId;
  for (const Plan& plan : plans) {
    if (plan.id == planId) return plan;
  }
  const QString key = wholeText(planId);
  for (const Plan& plan : plans) {
    if (plan.key == key) return plan;
  }
  return std::nullopt;
}

// Divides by 100 whatever the currency: 1999 with "usd" becomes 19.99 with two decimals, followed
// by USD. A missing currency counts as empty text.
QString AccountPageController::_priceText(qint64 cents, const std::optional<QString>& currency) {
  return fixedText(static_cast<double>(cents) / 100.0, 2) + QLatin1Char(' ') +
         currency.value_or(QString()).toUpper();
}

QString AccountPageController::headerName() const {
  const std::optional<User> account = user();
  return account ? account->name : text("account");
}

QString AccountPageController::headerEmail() const {
  const std::optional<User> account = user();
  return account ? account->email : text("noEmailAvailable");
}

QVariantList AccountPageController::headerChips() const {
  const std::optional<User> account = user();
  const std::optional<Plan> plan = currentPlan();
  const auto chip = [](const QString& text, bool admin) {
    return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("admin"), admin}};
  };
  QVariantList chips;
  // The subscription is shown as the account holds it, not translated; just the fallback comes
  // from the texts. This chip and the plan's are there even when signed out.
  chips << chip(account && account->subscription ? *account->subscription : text("noSubscription"),
                false);
  chips << chip(plan ? plan->name : text("noActivePlan"), false);
  if (account && account->isAdmin) chips << chip(text("administrator"), true);
  return chips;
}

bool AccountPageController::hasUser() const {
  return user().has_value();
}

bool AccountPageController::isAdmin() const {
  const std::optional<User> account = user();
  return account && account->isAdmin;
}

QVariantList AccountPageController::profileRows() const {
  const std::optional<User> account = user();
  if (!account) return {};
  const QString na = text("notAvailable");
  return QVariantList{
      Row(text("name"), account->name),
      Row(text("email"), account->email),
      Row(text("code"), account->code.value_or(na)),
      Row(text("status"), account->active ? text("active") : text("inactive")),
      Row(text("subscription"), account->subscription.value_or(na)),
  };
}

QVariantMap AccountPageController::accountUsageCard() const {
  QVariantList tiles;
  // The total is summed here from the same two counters as the tiles, so the figures agree within
  // one call.
  if (const UserUsageProvider* usage = userUsage_) {
    tiles << Tile("download", text("download"),
                  UserUsageProvider::formatBytes(usage->downloadBytes()))
          << Tile("upload", text("upload"), UserUsageProvider::formatBytes(usage->uploadBytes()))
          << Tile("devices", text("devicesCount"), wholeText(usage->devicesCount()))
          << Tile("total", text("totalTraffic"),
                  UserUsageProvider::formatBytes(usage->downloadBytes() + usage->uploadBytes()));
  }
  return UsageCard(userUsage_, std::move(tiles));
}

QVariantMap AccountPageController::deviceUsageCard() const {
  QVariantList tiles;
  if (const DeviceUsageProvider* usage = deviceUsage_) {
    tiles << Tile("download", text("download"),
                  DeviceUsageProvider::formatBytes(usage->downloadBytes()))
          << Tile("upload", text("upload"), DeviceUsageProvider::formatBytes(usage->uploadBytes()))
          << Tile("total", text("totalTraffic"),
                  DeviceUsageProvider::formatBytes(usage->downloadBytes() + usage->uploadBytes()));
  }
  return UsageCard(deviceUsage_, std::move(tiles));
}

QVariantList AccountPageController::planRows() const {
  const std::optional<User> account = user();
  const std::optional<Plan> plan = currentPlan();
  const QString na = text("notAvailable");
  QString name;
  if (plan) {
    name = plan->name;
  } else {
    // Without a matching plan the name still tells two cases apart: an "active" subscription means
    // a plan exists that the list does not contain (perhaps because it is still loading), anything
    // else means no plan. The comparison is exact, and an absent subscription compares unequal, so
    // it falls into the second case.
    const bool active = account && account->subscription == QString::fromUtf8(kActiveSubscription);
    name = active ? text("assignedPlan") : text("noActivePlan");
  }
  const std::optional<QString> subscription =
      account ? account->subscription : std::optional<QString>();
  return QVariantList{
      Row(text("plan"), name),
      Row(text("interval"), plan ? plan->interval : na),
      Row(text("trafficLimit"), plan ? UserUsageProvider::formatBytes(plan->trafficLimit) : na),
      Row(text("price"), plan ? _priceText(plan->priceCents, plan->currency) : na),
      Row(text("subscription"), subscription.value_or(na)),
  };
}

QString AccountPageController::upgradeLabel() const {
  return isLoadingPlans_ ? text("loadingPlans") : text("upgradePlan");
}

QVariantList AccountPageController::dateRows() const {
  const std::optional<User> account = user();
  if (!account) return {};
  return QVariantList{
      Row(text("startedAt"), dateText(account->subscriptionStartedAt)),
      Row(text("endsAt"), dateText(account->subscriptionEndsAt)),
      Row(text("renewedAt"), dateText(account->subscriptionRenewedAt)),
      Row(text("canceledAt"), dateText(account->subscriptionCanceledAt)),
  };
}

QVariantMap AccountPageController::historyCard() const {
  const auto card = [](const char* state, const QString& text, QVariantList entries) {
    return QVariantMap{{QStringLiteral("state"), QString::fromUtf8(state)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("entries"), entries}};
  };
  const SubscriptionHistoryProvider* history = history_;
  // Gives the reference below something to bind to when there is no provider; it has to outlive
  // the loop over the items.
  const std::vector<UserSubscription> none;
  const std::vector<UserSubscription>& items = history ? history->items() : none;
  // The order of these checks decides what is seen. Loading shows only while there are no entries,
  // so a reload leaves the earlier ones on screen. An error comes before the entries and hides
  // them, even if some were loaded before. The empty notice is left for a provider that is idle
  // without entries, or for none at all.
  if (history && history->isLoading() && items.empty()) return card("loading", QString(), {});
  if (history && history->error()) return card("error", *history->error(), {});
  if (items.empty()) return card("empty", text("noSubscriptionHistory"), {});

  const QString na = text("notAvailable");
  QVariantList entries;
  for (const UserSubscription& item : items) {
    QVariantList rows{
        Row(text("status"), item.subscription.value_or(na)),
        Row(text("startedAt"), dateText(item.startedAt)),
        Row(text("endsAt"), dateText(item.endsAt)),
        Row(text("price"), item.priceCents ? _priceText(*item.priceCents, item.currency) : na),
        Row(text("trafficLimit"),
            item.trafficLimit ? UserUsageProvider::formatBytes(*item.trafficLimit) : na),
    };
    // Notes of nothing but white space get no row; others are shown untrimmed.
    if (item.notes && !item.notes->trimmed().isEmpty()) rows << Row(text("notes"), *item.notes);
    entries << QVariantMap{{QStringLiteral("title"), item.planName.value_or(text("unknownPlan"))},
                           {QStringLiteral("rows"), rows}};
  }
  return card("items", QString(), entries);
}

QString AccountPageController::logsTitle() const {
  return QString::fromUtf8(kLogsTitle);
}

QString AccountPageController::logsHint() const {
  return QString::fromUtf8(kLogsHint);
}

QString AccountPageController::saveLogsLabel() const {
  return QString::fromUtf8(kSaveLogs);
}

QString AccountPageController::shareLogsLabel() const {
  return QString::fromUtf8(kShareLogs);
}

// Loads the page once per controller, however often it is called. The flag is set before the task
// starts, so a second call during the first load does nothing either; refresh ignores the flag and
// loads again.
void AccountPageController::start() {
  if (didLoad_) return;
  didLoad_ = true;
  runDetached(loadPage(), errors_);
}

void AccountPageController::refresh() {
  runDetached(refreshPage(), errors_);
}

void AccountPageController::saveLogs() {
  runDetached(saveLogsTask(), errors_);
}

void AccountPageController::shareLogs() {
  runDetached(shareLogsTask(), errors_);
}

void AccountPageController::upgradePlan() {
  runDetached(openSubscribeTelegramLink(), errors_);
}

void AccountPageController::goBack() {
  // The bottom page of the stack stays: with a depth of 1 there is nothing to go back to.
  if (navigation() && navigation()->depth() > 1) navigation()->back();
}

// The public tasks take the token here, while the page surely exists, and hand on nothing else of
// it. They return the task so that a caller can await the end; start and the other slots let it
// run detached with the error sink instead.
QCoro::Task<void> AccountPageController::loadPage() {
  return _loadPage(token());
}

QCoro::Task<void> AccountPageController::refreshPage() {
  return _refreshPage(token());
}

QCoro::Task<void> AccountPageController::saveLogsTask() {
  return _saveLogs(token());
}

QCoro::Task<void> AccountPageController::shareLogsTask() {
  return _shareLogs(token());
}

QCoro::Task<void> AccountPageController::openSubscribeTelegramLink() {
  return _openSubscribeTelegramLink(token());
}

// The coroutines below may resume after the page is gone: after a wait they reach it only
// through its token, and the holders through their guards.
QCoro::Task<void> AccountPageController::_loadPage(Token screen) {
  AccountPageController* self = screen.get();
  if (!self) co_return;
  // Copied into the coroutine because self must not be used after the first wait. These guards
  // outlast the page and turn null by themselves if a provider is destroyed, hence the tests
  // before each load below.
  const QPointer<AuthProvider> auth = self->auth_;
  const QPointer<UserUsageProvider> userUsage = self->userUsage_;
  const QPointer<DeviceUsageProvider> deviceUsage = self->deviceUsage_;
  const QPointer<SubscriptionHistoryProvider> history = self->history_;
  // A session is restored first so that the loads below can run with a user. The answer is not
  // looked at: they start even if nobody could be signed in, but not if the page went away during
  // the wait.
  if (auth && !auth->user()) {
    QCoro::Task<bool> restore = auth->tryAutoLogin();
    co_await std::move(restore);
    if (!screen.mounted()) co_return;
  }
  // Started together (each runs at once up to its first wait), then awaited one by one. A
  // holder that loads already drops its own and ends at once.
  std::vector<QCoro::Task<void>> loads;
  if (userUsage) loads.push_back(userUsage->loadUsage());
  if (deviceUsage) loads.push_back(deviceUsage->loadUsage());
  if (history) loads.push_back(history->loadHistory());
  loads.push_back(_loadPlans(screen));
  for (QCoro::Task<void>& load : loads) co_await std::move(load);
  if (AccountPageController* shown = screen.get()) emit shown->viewChanged();
}

// Fetches the plans and keeps its failures to itself: the error's text goes to plansError_ and
// nothing is thrown from the request, so a failed plan list does not stop _loadPage from awaiting
// the other loads. After a failure, or without an API provider, the earlier plans_ remain.
QCoro::Task<void> AccountPageController::_loadPlans(Token screen) {
  AccountPageController* self = screen.get();
  if (!self) co_return;
  self->isLoadingPlans_ = true;
  self->plansError_.reset();
  emit self->viewChanged();
  const QPointer<ApiProvider> api = self->api_;
  try {
    if (api) {
      QCoro::Task<std::vector<Plan>> ask = api->getPlans();
      std::vector<Plan> plans = co_await std::move(ask);
      if (AccountPageController* shown = screen.get()) shown->plans_ = std::move(plans);
    }
  } catch (...) {
    if (AccountPageController* shown = screen.get()) {
      shown->plansError_ = VpnChannelErrorMapper::textOf(std::current_exception());
    }
  }
  // Reached after success and failure alike, so the upgrade label leaves its loading text in both
  // cases.
  if (AccountPageController* shown = screen.get()) {
    shown->isLoadingPlans_ = false;
    emit shown->viewChanged();
  }
}

QCoro::Task<void> AccountPageController::_refreshPage(Token screen) {
  AccountPageController* self = screen.get();
  if (!self) co_return;
  // Set before the load begins and announced at once, so the page can show the refresh while the
  // same steps as in the first load run, including the sign-in when there is still no user.
  self->refreshing_ = true;
  emit self->viewChanged();
  QCoro::Task<void> load = _loadPage(screen);
  co_await std::move(load);
  if (AccountPageController* shown = screen.get()) {
    shown->refreshing_ = false;
    emit shown->viewChanged();
  }
}

QCoro::Task<void> AccountPageController::_saveLogs(Token screen) {
  AccountPageController* self = screen.get();
  // The admin test is made here too, so the action does nothing for other accounts however it was
  // started. isExportingLogs_ is shared with _shareLogs: while one export runs, a second save or
  // share ends at once.
  if (!self || !self->isAdmin() || self->isExportingLogs_) co_return;
  self->isExportingLogs_ = true;
  emit self->viewChanged();
  const std::shared_ptr<LogExportService> logExport = self->logExport();
  QString message;
  try {
    // Saving is a plain call without a wait. The coroutine therefore runs to its end in one go,
    // and self can be used below without asking the token again.
    const std::optional<QString> saved = logExport->saveLogs();
    // Where the file went; without log files nothing was saved.
    message = saved ? QString::fromUtf8(kLogsSavedTo) + *saved : QString::fromUtf8(kNoLogsSaved);
  } catch (...) {
    message =
        QString::fromUtf8(kSaveFailed) + VpnChannelErrorMapper::textOf(std::current_exception());
  }
  // Stands after the try block so that a failed save also reports its message and frees the flag
  // for the next export.
  self->showSnackBar(message);
  self->isExportingLogs_ = false;
  emit self->viewChanged();
}

QCoro::Task<void> AccountPageController::_shareLogs(Token screen) {
  AccountPageController* self = screen.get();
  if (!self || !self->isAdmin() || self->isExportingLogs_) co_return;
  self->isExportingLogs_ = true;
  emit self->viewChanged();
  const std::shared_ptr<LogExportService> logExport = self->logExport();
  // Stays empty after a successful share, which then shows no notice; a false answer and an
  // exception each fill it.
  std::optional<QString> message;
  try {
    QCoro::Task<bool> share = logExport->shareLogs();
    const bool shared = co_await std::move(share);
    if (!shared) message = QString::fromUtf8(kNoLogsAvailable);
  } catch (...) {
    message =
        QString::fromUtf8(kShareFailed) + VpnChannelErrorMapper::textOf(std::current_exception());
  }
  // The wait may have outlasted the page. Its notice is then dropped, and the busy flag is gone
  // together with the controller.
  if (AccountPageController* shown = screen.get()) {
    if (message) shown->showSnackBar(*message);
    shown->isExportingLogs_ = false;
    emit shown->viewChanged();
  }
}

QCoro::Task<void> AccountPageController::_openSubscribeTelegramLink(Token screen) {
  AccountPageController* self = screen.get();
  if (!self) co_return;
  const QPointer<VpnProvider> vpn = self->vpn_;
  const QPointer<ApiProvider> api = self->api_;
  // The link asked for is handed over even when the page went while it was asked for.
  const UrlOpener openUrl = self->openUrl_;
  // Read before the waits, so the notice keeps the language in use when the action began.
  const QString failure = self->text("openTelegramError");
  try {
    if (vpn) {
      // Its answer does not matter: the link opens whether or not the tunnel came up.
      QCoro::Task<bool> tunnel = vpn->startTemporaryVpnForKey(kSubscribeSessionLength);
      co_await std::move(tunnel);
    }
    // If the page closed while the tunnel was starting, no link is requested. Once the request
    // below is under way, closing the page no longer stops the link from opening.
    if (!screen.mounted()) co_return;
    QUrl link;
    if (api) {
      QCoro::Task<QUrl> ask = api->getTelegramUri();
      link = co_await std::move(ask);
    }
    // Without an API provider the link is still the default QUrl, which is invalid. The opener is
    // then not called, and the case ends in the same notice as an opener that returns false.
    const bool opened = link.isValid() && openUrl(link);
    AccountPageController* shown = screen.get();
    if (!shown || opened) co_return;
    shown->showSnackBar(failure);
  } catch (...) {
    // An exception from the tunnel start lands here as well: unlike a false answer, it ends the
    // action before the link is asked for.
    if (AccountPageController* shown = screen.get()) shown->showSnackBar(failure);
  }
}

}  // namespace tovi::app
