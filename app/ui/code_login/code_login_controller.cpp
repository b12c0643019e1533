/*
 * Runs the dialog that signs in by code. submit and openKeyLink start their coroutines detached,
 * with errorSink_ taking what they throw. _submit and _openTelegramKeyLink check and mark the
 * state on the live object, then hand over to a static coroutine that holds a Self instead of
 * this, because the dialog can close or be destroyed during a wait. The message and the two busy
 * flags change together through setState, so the view sees one stateChanged per real change.
 */
#include "ui/code_login/code_login_controller.h"

#include <QDesktopServices>

#include <exception>
#include <optional>
#include <utility>

#include "exceptions/state_error.h"
#include "services/vpn_channel_error_mapper.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/holder_calls.h"
#include "ui/shared/zone_error_sink.h"

namespace tovi::app {
namespace {

constexpr char kEmptyCodeKey[] = "pleaseEnterYourCode";
// The languages written from right to left.
constexpr const char* kRightToLeftLanguages[] = {"ar", "fa"};
constexpr char16_t kByteOrderMark = 0xFEFF;

// QChar::isSpace is false for U+FEFF, which Unicode classes as a format character, so a mark
// pasted along with the code needs its own test.
bool Blank(QChar c) {
  return c.isSpace() || c.unicode() == kByteOrderMark;
}

// The sign-in's answer: none on success, else the text to show; a failure gives its own text.
QCoro::Task<std::optional<QString>> LoginAnswer(QPointer<AuthProvider> auth, QString code) {
  try {
    // Thrown inside the try, so a missing holder also becomes text under the field instead of
    // leaving the dialog submitting.
    if (!auth) throw StateError("the session holder is gone");
    QCoro::Task<std::optional<QString>> login = auth->loginByCode(std::move(code));
    const std::optional<QString> answer = co_await std::move(login);
    co_return answer;
  } catch (...) {
    const QString text = VpnChannelErrorMapper::textOf(std::current_exception());
    co_return text;
  }
}

}  // namespace

CodeLoginController::CodeLoginController(QObject* parent)
    : HoldersController(parent), errorSink_(std::make_shared<ZoneErrorSink>()) {
  connect(this, &PageController::partsChanged, this, [this] {
    // partsChanged can come more than once: without this, connections would pile up and a replaced
    // theme would go on signalling.
    disconnect(languageWatch_);
    if (theme()) {
      languageWatch_ = connect(theme(), &ThemeController::localeChanged, this,
                               &CodeLoginController::languageChanged);
    }
    emit languageChanged();
  });
}

bool CodeLoginController::rightToLeft() const {
  const QString shown = language();
  for (const char* code : kRightToLeftLanguages) {
    // The match is exact, so a code with a region such as "ar_EG" would read as left to right.
    if (shown == QLatin1String(code)) return true;
  }
  return false;
}

void CodeLoginController::begin() {
  // The new number turns each Self taken in an earlier showing null, so an answer still on its way
  // cannot write into this one.
  ++showing_;
  shown_ = true;
  setState(QString(), false, false);
}

void CodeLoginController::end() {
  ++showing_;
  shown_ = false;
}

void CodeLoginController::submit(const QString& text) {
  runDetached(_submit(text), errorSink_);
}

void CodeLoginController::later() {
  // While a sign-in runs its answer decides how the dialog closes, so Later does nothing then.
  if (!laterEnabled()) return;
  if (auth_) auth_->markCodePromptShown();
  emit finished(false);
}

void CodeLoginController::openKeyLink() {
  runDetached(_openTelegramKeyLink(), errorSink_);
}

QCoro::Task<void> CodeLoginController::_submit(QString text) {
  if (submitting_) co_return;
  QString code = trimmedCode(text);
  if (code.isEmpty()) {
    // this-> is needed because the parameter text hides the method. A Get Key under way keeps its
    // flag.
    setState(this->text(kEmptyCodeKey), false, openingKeyLink_);
    co_return;
  }
  setState(QString(), true, openingKeyLink_);
  co_await _signIn(Self(this), auth_, std::move(code));
}

QCoro::Task<void> CodeLoginController::_signIn(Self self, QPointer<AuthProvider> auth,
                                               QString code) {
  QCoro::Task<std::optional<QString>> login = LoginAnswer(auth, std::move(code));
  const std::optional<QString> answer = co_await std::move(login);
  CodeLoginController* shown = self.get();
  if (!shown) co_return;
  if (!answer) {
    // Marked through the QPointer before finished is emitted, since a handler of finished may end
    // the showing.
    if (auth) auth->markCodePromptShown();
    // Still submitting until the dialog is gone.
    emit shown->finished(true);
    co_return;
  }
  shown->setState(*answer, false, shown->openingKeyLink_);
}

QCoro::Task<void> CodeLoginController::_openTelegramKeyLink() {
  if (openingKeyLink_) co_return;
  setState(errorText_, submitting_, true);
  co_await _keyLink(Self(this), vpn_, api_);
}

QCoro::Task<void> CodeLoginController::_keyLink(Self self, QPointer<VpnProvider> vpn,
                                                QPointer<ApiProvider> api) {
  try {
    // Whether the tunnel came up is not looked at: the link is worth opening either way.
    QCoro::Task<bool> start = startTemporaryVpnOf(vpn, kCodeDialogKeySession);
    const bool running = co_await std::move(start);
    (void)running;
    // A dialog closed during the wait opens no link. openingKeyLink_ then stays set until the next
    // begin clears it.
    if (!self.get()) co_return;
    QCoro::Task<QUrl> ask = telegramUriOf(api);
    const QUrl link = co_await std::move(ask);
    if (!self.get()) co_return;
    const bool opened = QDesktopServices::openUrl(link);
    (void)opened;
  } catch (...) {
    if (CodeLoginController* shown = self.get()) {
      shown->setState(shown->errorText_, shown->submitting_, false);
    }
    // The flag is cleared first, then the failure goes on to the sink given to runDetached.
    throw;
  }
  if (CodeLoginController* shown = self.get()) {
    // OK stays enabled during Get Key, so the message and submitting_ are read now, not remembered
    // from before the waits.
    shown->setState(shown->errorText_, shown->submitting_, false);
  }
}

QString CodeLoginController::trimmedCode(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && Blank(text.at(begin))) ++begin;
  while (end > begin && Blank(text.at(end - 1))) --end;
  // Blanks inside stay: " ab 12" gives begin 1 and end 6, hence "ab 12". For blank text begin
  // meets end and the result is empty.
  return text.mid(begin, end - begin);
}

void CodeLoginController::setState(QString errorText, bool submitting, bool openingKeyLink) {
  if (errorText == errorText_ && submitting == submitting_ && openingKeyLink == openingKeyLink_) {
    return;
  }
  // Callers pass errorText_ itself; the parameter is a copy, so this move does not read the field
  // it writes.
  errorText_ = std::move(errorText);
  submitting_ = submitting;
  openingKeyLink_ = openingKeyLink;
  emit stateChanged();
}

}  // namespace tovi::app
