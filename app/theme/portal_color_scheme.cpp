#include "theme/portal_color_scheme.h"

#include <QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>

namespace tovi::app {
namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kSignal[] = "SettingChanged";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
// Read wraps the value in a second variant; nothing sound nests deeper.
constexpr int kMaxVariantDepth = 2;

QDBusMessage settingCall(const char* method) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                     QLatin1String(kInterface), QLatin1String(method));
  call << QLatin1String(kNamespace) << QLatin1String(kKey);
  return call;
}

SystemColorScheme::Scheme schemeOf(QVariant value) {
  for (int depth = 0;
       depth < kMaxVariantDepth && value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  if (value.metaType() != QMetaType::fromType<uint>()) return SystemColorScheme::Scheme::unknown;
  switch (value.toUInt()) {
    case 0:
      return SystemColorScheme::Scheme::noPreference;
    case 1:
      return SystemColorScheme::Scheme::dark;
    case 2:
      return SystemColorScheme::Scheme::light;
    default:
      return SystemColorScheme::Scheme::unknown;
  }
}

// The call's answer, always taken from the event loop. QtDBus queues each signal for its slot as
// it reads it, and may mark the call finished before the loop gets to that signal: awaited
// directly, a finished call does not suspend, and its answer would overtake a change the portal
// signalled before it. A watcher's finished signal is queued behind the signal.
QCoro::Task<QDBusMessage> answerInTurn(QDBusPendingCall call) {
  QDBusPendingCallWatcher watcher(call);
  co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  QDBusMessage reply = watcher.reply();
  co_return reply;
}

}  // namespace

std::unique_ptr<SystemColorScheme> makeSystemColorScheme() {
  return std::make_unique<PortalColorScheme>();
}

PortalColorScheme::PortalColorScheme(QDBusConnection connection, QObject* parent)
    : SystemColorScheme(parent), connection_(std::move(connection)) {
  // Subscribed before the read so that no change falls between the two. Naming the service
  // makes the bus deliver the signal only from the portal's own connection.
  // QtDBus matches the slot's parameters by registered type and refuses the connection otherwise.
  qRegisterMetaType<QDBusVariant>();
  connection_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                      QLatin1String(kSignal), this,
                      SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  readOnce();
}

QCoro::Task<> PortalColorScheme::readOnce() {
  // Without a bus nothing answers and nothing signals a change: unknown at once.
  if (!connection_.isConnected()) {
    settle();
    co_return;
  }
  QPointer<PortalColorScheme> alive(this);
  QDBusConnection connection = connection_;
  QElapsedTimer waited;
  waited.start();
  QDBusPendingCall pending =
      connection.asyncCall(settingCall("ReadOne"), static_cast<int>(kPortalAnswerLimit.count()));
  QDBusMessage reply = co_await answerInTurn(pending);
  if (!alive) co_return;
  if (reply.type() == QDBusMessage::ErrorMessage &&
      reply.errorName() == QLatin1String(kUnknownMethod)) {
    // A portal before version 2 has Read only; the whole wait stays within the limit.
    const auto left = std::max<qint64>(1, kPortalAnswerLimit.count() - waited.elapsed());
    QDBusPendingCall older = connection.asyncCall(settingCall("Read"), static_cast<int>(left));
    reply = co_await answerInTurn(older);
    if (!alive) co_return;
  }
  if (!changed_ && reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
    apply(schemeOf(reply.arguments().constFirst()));
  }
  settle();
}

void PortalColorScheme::onSettingChanged(const QString& space, const QString& key,
                                         const QDBusVariant& value) {
  if (space != QLatin1String(kNamespace) || key != QLatin1String(kKey)) return;
  changed_ = true;
  apply(schemeOf(value.variant()));
  settle();
}

void PortalColorScheme::apply(Scheme scheme) {
  if (scheme == scheme_) return;
  scheme_ = scheme;
  emit schemeChanged();
}

void PortalColorScheme::settle() {
  if (settled_) return;
  settled_ = true;
  emit settledChanged();
}

}  // namespace tovi::app
