/*
 * Runs a key request as a static coroutine that holds the shared parts itself, so the object that
 * began it may go away during a wait. A signed-in user goes straight to the messenger link.
 * Otherwise the device uid leads to a session reply, then to the tunnel or to a refusal and a
 * pause, and both paths end at the sign-in page and the link. The in-flight mark is a plain static
 * bool, so requests belong on one thread.
 */
#include "access/temporary_key_access.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "utils/flight.h"
#include "utils/number_text.h"
#include "utils/precise_wait.h"

namespace tovi::app {
namespace {

constexpr std::chrono::milliseconds kSessionRequestLimit{12000};
// How long the refusal stays alone on screen before the sign-in page opens over it.
constexpr std::chrono::milliseconds kRefusalPause{2000};
// The language whose texts any language without a table of its own takes.
constexpr char kFallbackLanguage[] = "ar";

const AppLocalizations& TextsOf(const ScreenContext& context) {
  const QString code = context.languageCode();
  return lookupAppLocalizations(
      AppLocalizations::isSupported(code) ? code : QString::fromLatin1(kFallbackLanguage));
}

// The application-wide mark: set while a request runs, cleared however it ends.
bool& InFlightMark() {
  static bool inFlight = false;
  return inFlight;
}

class InFlightScope {
 public:
  InFlightScope() { InFlightMark() = true; }
  ~InFlightScope() { InFlightMark() = false; }
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;
};

// The screen while it is still shown; none once it has left.
std::shared_ptr<ScreenContext> Shown(const std::weak_ptr<ScreenContext>& screen) {
  // Another owner can keep an unmounted screen alive, so a successful lock alone is not enough.
  std::shared_ptr<ScreenContext> shown = screen.lock();
  if (!shown || !shown->mounted()) return nullptr;
  return shown;
}

SnackBar Notice(QString text) {
  SnackBar snackBar;
  snackBar.text = std::move(text);
  return snackBar;
}

// The service lives in this frame: after the request's time-out it still runs to its end.
QCoro::Task<Json> RequestSession(std::unique_ptr<ApiService> api, QString deviceUid) {
  Json reply = co_await api->requestTempKeySession(deviceUid);
  co_return reply;
}

// The messenger link, asked for and handed to the URL handler; false when it did not open.
QCoro::Task<bool> OpenMessengerLink(TemporaryKeyAccess::TelegramUri telegramUri,
                                    std::shared_ptr<KeyAccessUi> ui) {
  // The callable is a by-value parameter of this frame because a coroutine lambda keeps its
  // captures in the callable, which must outlast the wait.
  QCoro::Task<QUrl> ask = telegramUri();
  const QUrl link = co_await std::move(ask);
  co_return ui->openUrl(link);
}

}  // namespace

TemporaryKeyAccess::TemporaryKeyAccess(Parts parts) {
  // Checked once here, so the request can call these parts without testing them.
  if (!parts.deviceUid || !parts.isSignedIn || !parts.telegramUri ||
      !parts.startTemporaryVpnForKey || !parts.ui) {
    throw std::invalid_argument("TemporaryKeyAccess needs every part but the backend service");
  }
  if (!parts.makeApiService) {
    parts.makeApiService = [] { return std::make_unique<ApiService>(); };
  }
  parts_ = std::make_shared<const Parts>(std::move(parts));
}

QCoro::Task<void> TemporaryKeyAccess::requestTemporaryKeyAccess(
    std::shared_ptr<ScreenContext> context) {
  return _request(parts_, std::move(context));
}

bool TemporaryKeyAccess::inFlight() {
  return InFlightMark();
}

QString TemporaryKeyAccess::_announcement(const AppLocalizations& texts,
                                          const TemporaryKeySession& session) {
  return texts.text(QStringLiteral("startingVpnForKeyMessage"),
                    {{QStringLiteral("minutes"), wholeText(session.minutes())},
                     {QStringLiteral("sessions"), wholeText(session.remaining)}});
}

QCoro::Task<void> TemporaryKeyAccess::_request(std::shared_ptr<const Parts> parts,
                                               std::shared_ptr<ScreenContext> context) {
  // This test must come before the scope object, whose destructor would otherwise clear the
  // running request's mark on this early return.
  if (InFlightMark()) co_return;
  const InFlightScope inFlight;

  // Looked up while the screen is still held, so later notices keep the language it had at the
  // tap.
  const AppLocalizations& texts = TextsOf(*context);
  const std::weak_ptr<ScreenContext> screen = context;
  // The parameter lives in the coroutine frame and would otherwise keep the screen alive through
  // every wait.
  context.reset();

  if (parts->isSignedIn()) {
    bool opened = false;
    try {
      QCoro::Task<bool> open = OpenMessengerLink(parts->telegramUri, parts->ui);
      opened = co_await std::move(open);
    } catch (...) {
    }
    // A throw leaves opened false, so it ends in the same notice as a link that did not open.
    if (opened) co_return;
    if (const std::shared_ptr<ScreenContext> shown = Shown(screen)) {
      parts->ui->showSnackBar(*shown, Notice(texts.text(QStringLiteral("openTelegramError"))));
    }
    co_return;
  }

  std::optional<TemporaryKeySession> session;
  try {
    QCoro::Task<QString> deviceUid = parts->deviceUid();
    const QString uid = co_await std::move(deviceUid);
    QCoro::Task<Json> request = RequestSession(parts->makeApiService(), uid);
    // The limit covers the session request only; the wait for the uid before it is not timed.
    QCoro::Task<Json> limited = withTimeout(std::move(request), parts->scale(kSessionRequestLimit));
    const Json reply = co_await std::move(limited);
    session = TemporaryKeySession::fromJson(reply);
  } catch (...) {
  }
  // Tested before the outcome: once the screen has left, even a granted session starts no tunnel.
  std::shared_ptr<ScreenContext> shown = Shown(screen);
  if (!shown) co_return;
  if (!session) {
    shown->showFloatingSnackBar(Notice(texts.text(QStringLiteral("vpnCannotStartError"))));
    co_return;
  }

  if (session->allowed) {
    shown->showFloatingSnackBar(Notice(_announcement(texts, *session)));
    shown.reset();
    // A false result does not stop the flow: the sign-in page and the link still follow.
    QCoro::Task<bool> start = parts->startTemporaryVpnForKey(session->duration);
    const bool started = co_await std::move(start);
    (void)started;
  } else {
    shown->showFloatingSnackBar(Notice(texts.text(QStringLiteral("freeSessionsUsedError"))));
    shown.reset();
    co_await preciseWait(parts->scale(kRefusalPause));
  }

  shown = Shown(screen);
  if (!shown) co_return;
  parts->ui->openSignInPage(*shown);
  shown.reset();
  // Outside any try block, so a throw passes to the caller; a link that does not open gets no
  // notice here.
  QCoro::Task<bool> open = OpenMessengerLink(parts->telegramUri, parts->ui);
  const bool opened = co_await std::move(open);
  (void)opened;
}

}  // namespace tovi::app
