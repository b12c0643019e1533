/*
 * Runs the start-up of the home screen and answers its menus. start() and retry() launch
 * loadEntirePage(), which opens the readiness task, runs the session, server, tunnel and device
 * steps side by side, then takes the user, loads the usage and shows the content, or the error
 * view after a failure. Coroutines may outlive the controller, so they keep copies of the shared
 * holders and go back to the screen through a token. View, error and user change through setView()
 * and setUser(), which signal QML.
 */
#include "ui/home/home_controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "l10n/app_localizations.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

// The start-up's error view, the same in every language.
constexpr char kLoadErrorMessage[] = "Unable to finish loading the VPN status. Please try again.";
constexpr char kErrorTitle[] = "The page could not be loaded";
constexpr char kRetryLabel[] = "Try again";

constexpr char kBootstrapFailedLine[] = "Startup device bootstrap failed: ";
constexpr char kUsageFailedLine[] = "Startup usage load failed: ";
constexpr char kStartupFailedLine[] = "VpnHomePage startup initialization failed: ";

constexpr char kEntryAccount[] = "account";
constexpr char kEntrySettings[] = "settings";
constexpr char kEntryLogout[] = "logout";
constexpr char kEntrySignIn[] = "signIn";

struct Language {
  const char* code;
  const char* flag;
  const char* name;
};
// The menu's order; each language under its own name, the same in every language.
constexpr Language kLanguages[] = {
    {"en", "\U0001F1FA\U0001F1F8", "English"},
    {"ar", "\U0001F1F8\U0001F1E6", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629"},
    {"ru", "\U0001F1F7\U0001F1FA", "\u0420\u0443\u0441\u0441\u043A\u0438\u0439"},
    {"fa", "\U0001F1EE\U0001F1F7", "\u0641\u0627\u0631\u0633\u06CC"},
};

// Flushed per line, because standard output is buffered when it is not a terminal and a line could
// otherwise appear late.
void WriteToStandardOutput(const QString& line) {
  std::fputs(line.toUtf8().append('\n').constData(), stdout);
  std::fflush(stdout);
}

// The operations below hold the holders, never the screen: they may outlive it.
using Holders = std::shared_ptr<HomeHolders>;

QCoro::Task<void> InitializeAuthentication(Holders holders) {
  co_await holders->initAuthentication();
  // Read after the awaited init has ended; auto-login is tried only for a remembered user who is
  // still signed out.
  if (holders->rememberMe() && !holders->isAuthenticated()) {
    const bool restored = co_await holders->tryAutoLogin();
    (void)restored;
  }
}

// Best effort: a failure is a console line only.
QCoro::Task<void> RegisterDevice(Holders holders, HomeController::Console console) {
  try {
    co_await holders->registerDeviceIfNeeded();
  } catch (...) {
    console(QString::fromUtf8(kBootstrapFailedLine) +
            VpnChannelErrorMapper::textOf(std::current_exception()));
  }
}

// A task's result cannot be an exception_ptr itself: QCoro keeps its own beside it.
struct Outcome {
  std::exception_ptr failure;
};

// Turns a throw into a value, so that RunStartupOperations() can go on to the other operations
// after one has failed.
QCoro::Task<Outcome> Ended(QCoro::Task<void> operation) {
  Outcome outcome;
  try {
    co_await std::move(operation);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// The session restore, the saved-server load, the stale-tunnel stop and the device
// registration, each started before any is awaited; ends when all have ended, with the first
// failure in that order.
QCoro::Task<Outcome> RunStartupOperations(Holders holders, HomeController::Console console) {
  // A QCoro task starts running when it is called, up to its first wait, so filling the vector
  // starts the operations and the loop below merely collects their ends.
  std::vector<QCoro::Task<void>> operations;
  operations.push_back(InitializeAuthentication(holders));
  if (!holders->hasCurrentServer()) operations.push_back(holders->loadServer());
  if (!holders->connectedOrRunning()) operations.push_back(holders->getVpnRunning());
  operations.push_back(RegisterDevice(holders, console));
  Outcome first;
  for (QCoro::Task<void>& operation : operations) {
    const Outcome ended = co_await Ended(std::move(operation));
    // If loadServer() and getVpnRunning() both fail, the error of loadServer() is kept even when
    // it came later in time, as the list's order decides.
    if (ended.failure && !first.failure) first = ended;
  }
  co_return first;
}

}  // namespace

HomeController::HomeController(Parts parts, QObject* parent)
    : QObject(parent),
      holders_(std::move(parts.holders)),
      theme_(std::move(parts.theme)),
      navigation_(std::move(parts.navigation)),
      errorHooks_(std::move(parts.errorHooks)),
      console_(parts.console ? std::move(parts.console) : Console(WriteToStandardOutput)) {
  // The members are tested because parts has been moved from. After a throw here the destructor
  // does not run, so it can use scope_ and holders_ without a null check.
  if (!holders_ || !theme_) {
    throw std::invalid_argument("the home screen needs the holders and the theme controller");
  }
  // The scope is shared and may outlive the controller, so the lambda captures a weak copy of the
  // theme pointer instead of this.
  scope_ = std::make_shared<ScreenScope>(
      std::move(parts.snackBars), [theme = theme_] { return theme ? theme->locale() : QString(); });
  connect(holders_.get(), &HomeHolders::isAuthenticatedChanged, this,
          &HomeController::drawerEntriesChanged);
  connect(theme_, &ThemeController::localeChanged, this, &HomeController::languageChanged);
  connect(theme_, &ThemeController::localeChanged, this, &HomeController::drawerEntriesChanged);
  connect(theme_, &ThemeController::themeModeChanged, this, &HomeController::themeModeChanged);
}

HomeController::~HomeController() {
  // Ended before the rest, so that whatever the calls below set off comes after the end of the
  // screen.
  scope_->end();
  holders_->disposeListener();
  // Stops the refresh only when no other home screen holds it.
  refreshHold_.reset();
}

QString HomeController::errorTitle() const {
  return QString::fromUtf8(kErrorTitle);
}

QString HomeController::retryLabel() const {
  return QString::fromUtf8(kRetryLabel);
}

QVariant HomeController::userValue() const {
  if (!user_) return QVariant();
  return QJsonDocument::fromJson(encodeJson(user_->toJson())).object().toVariantMap();
}

bool HomeController::isAuthenticated() const {
  return holders_->isAuthenticated();
}

QVariantList HomeController::drawerEntries() const {
  const AppLocalizations& texts = lookupAppLocalizations(theme_ ? theme_->locale() : QString());
  const auto entry = [&texts](const char* id, const char* icon, const char* key) {
    return QVariantMap{{QStringLiteral("id"), QString::fromUtf8(id)},
                       {QStringLiteral("icon"), QString::fromUtf8(icon)},
                       {QStringLiteral("text"), texts.text(QString::fromUtf8(key))}};
  };
  if (!isAuthenticated()) return {entry(kEntrySignIn, "login", "logIn")};
  return {entry(kEntryAccount, "person", "account"), entry(kEntrySettings, "settings", "settings"),
          entry(kEntryLogout, "logout", "logout")};
}

QVariantList HomeController::languages() const {
  QVariantList items;
  for (const Language& language : kLanguages) {
    items << QVariantMap{{QStringLiteral("code"), QString::fromUtf8(language.code)},
                         {QStringLiteral("flag"), QString::fromUtf8(language.flag)},
                         {QStringLiteral("name"), QString::fromUtf8(language.name)}};
  }
  return items;
}

QString HomeController::languageFace() const {
  return ThemeController::supportedLanguage(theme_ ? theme_->locale() : QString()).toUpper();
}

bool HomeController::showsLightModeIcon() const {
  // Compares the chosen mode, not dark(): any mode but Dark, or no theme at all, gives false.
  return theme_ && theme_->themeMode() == ThemeController::ThemeMode::Dark;
}

void HomeController::start() {
  if (startupScheduled_) return;
  // Set before the run and not reset, so a second start() does nothing even after an error;
  // retry() skips this flag.
  startupScheduled_ = true;
  runDetached(loadEntirePage(), errorHooks_);
}

void HomeController::retry() {
  runDetached(loadEntirePage(), errorHooks_);
}

// The coroutine may resume after the screen is gone: after a wait it reaches the screen only
// through its token.
QCoro::Task<void> HomeController::loadEntirePage() {
  // Copied before the first wait, since members may not be read afterwards unless the token still
  // gives the screen. On the first run the view is already Loading, so setView() below sends no
  // signal.
  const Token screen = token();
  const Holders holders = holders_;
  const Console console = console_;
  // A retry returns to the loading card.
  setView(View::Loading, std::nullopt);
  holders->beginAppReadinessTask();
  // From here on the task is completed exactly once, at the end, whatever happens.
  std::exception_ptr failure;
  try {
    // Attached before listening starts, so the first status event already finds the usage holder
    // in place.
    holders->attachDeviceUsage();
    holders->startListeningVpnStatus();
    const Outcome together = co_await RunStartupOperations(holders, console);
    failure = together.failure;
    if (!failure && screen.mounted()) {
      screen.get()->setUser(holders->user());
      try {
        // A failed usage load has its own catch: it is logged, leaves failure empty, and the
        // content still appears if the screen is there.
        co_await holders->loadUsage();
      } catch (...) {
        console(QString::fromUtf8(kUsageFailedLine) +
                VpnChannelErrorMapper::textOf(std::current_exception()));
      }
      // Asked again, because the screen may have gone during loadUsage().
      if (HomeController* self = screen.get()) {
        holders->startInternetWatchdog(self->user_);
        // Taken before the share of an earlier run goes: the refresh never stops in between.
        self->refreshHold_ = holders->holdAutoRefresh();
        self->setView(View::Content, std::nullopt);
        // Queued, so the prompt waits for the event loop; the rest of this run has no further
        // wait, and the readiness task is closed first.
        QMetaObject::invokeMethod(
            self,
            [self] {
              // Dropped with the controller; the prompt checks that the screen is still shown.
              self->showCodeLoginDialogIfNeeded();
            },
            Qt::QueuedConnection);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    console(QString::fromUtf8(kStartupFailedLine) + VpnChannelErrorMapper::textOf(failure));
    if (HomeController* self = screen.get())
      self->setView(View::Error, QString::fromUtf8(kLoadErrorMessage));
  }
  // Reached on success, on failure and with the screen gone; the local copy of the holders serves
  // that last case.
  holders->completeAppReadinessTask();
}

void HomeController::showCodeLoginDialogIfNeeded() {
  // Checked anew, as a sign-in may have happened since the call was queued.
  if (!scope_->mounted() || holders_->isAuthenticated()) return;
  if (!holders_->shouldShowCodePrompt()) return;
  emit codePromptRequested();
}

void HomeController::codePromptFinished(bool loggedIn) {
  if (!loggedIn || !scope_->mounted()) return;
  setUser(holders_->user());
  // Passes user_, so it must follow setUser().
  holders_->updateCurrentUser(user_);
  const QString text =
      lookupAppLocalizations(scope_->languageCode()).text(QString::fromUtf8("loggedInMessage"));
  SnackBar snackBar;
  snackBar.text = text;
  scope_->showSnackBar(std::move(snackBar));
}

void HomeController::openSettings() {
  push(kSettingsRoute);
}

void HomeController::chooseLanguage(const QString& code) {
  if (!theme_) return;
  try {
    // Qt does not carry exceptions through the event handling that calls this from QML, so they go
    // to the error hooks.
    theme_->changeLanguage(code);
  } catch (...) {
    reportUncaught(std::current_exception());
  }
}

void HomeController::toggleTheme() {
  if (!theme_) return;
  try {
    theme_->toggleTheme();
  } catch (...) {
    reportUncaught(std::current_exception());
  }
}

// An id that matches none of the four entries does nothing.
void HomeController::activateDrawerEntry(const QString& id) {
  if (id == QString::fromUtf8(kEntryAccount)) {
    // The drawer stays open beneath the pushed page.
    push(kAccountRoute);
  } else if (id == QString::fromUtf8(kEntrySettings)) {
    emit drawerCloseRequested();
    push(kSettingsRoute);
  } else if (id == QString::fromUtf8(kEntryLogout)) {
    runDetached(logout(), errorHooks_);
  } else if (id == QString::fromUtf8(kEntrySignIn)) {
    push(kSignInRoute);
  }
}

QCoro::Task<void> HomeController::logout() {
  const Token screen = token();
  const Holders holders = holders_;
  // A false result changes nothing: the home route is still opened anew. A throw skips the
  // replacement and leaves through the task.
  const bool cleared = co_await holders->signout();
  (void)cleared;
  HomeController* self = screen.get();
  if (self && self->navigation_) self->navigation_->replace(QString::fromUtf8(kHomeRoute));
}

void HomeController::setView(View view, std::optional<QString> error) {
  // View and error are compared as a pair because one signal serves both: from Error with a text
  // to Loading without one, viewChanged is sent once.
  if (view == view_ && error == loadError_) return;
  view_ = view;
  loadError_ = std::move(error);
  emit viewChanged();
}

void HomeController::setUser(std::optional<User> user) {
  if (user == user_) return;
  user_ = std::move(user);
  emit userChanged();
}

void HomeController::push(const char* route) {
  if (scope_->mounted() && navigation_) navigation_->push(QString::fromUtf8(route));
}

void HomeController::reportUncaught(std::exception_ptr error) const {
  if (errorHooks_) errorHooks_->uncaughtError(std::move(error));
}

}  // namespace tovi::app
