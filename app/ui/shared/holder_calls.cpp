/*
 * Wraps one operation of each holder in a coroutine that checks the guarded pointer, then awaits
 * the holder's task and returns its result.
 */
#include "ui/shared/holder_calls.h"

#include "exceptions/state_error.h"

namespace tovi::app {

QCoro::Task<QString> deviceUidOf(QPointer<AuthProvider> auth) {
  // Thrown inside the coroutine, so the caller meets it when awaiting the task, not at the call.
  if (!auth) throw StateError("the session holder is gone");
  QCoro::Task<QString> ask = auth->deviceUid();
  const QString uid = co_await std::move(ask);
  co_return uid;
}

QCoro::Task<QUrl> telegramUriOf(QPointer<ApiProvider> api) {
  if (!api) throw StateError("the backend data holder is gone");
  QCoro::Task<QUrl> ask = api->getTelegramUri();
  const QUrl link = co_await std::move(ask);
  co_return link;
}

QCoro::Task<bool> startTemporaryVpnOf(QPointer<VpnProvider> vpn, std::chrono::seconds duration) {
  if (!vpn) throw StateError("the connection holder is gone");
  QCoro::Task<bool> start = vpn->startTemporaryVpnForKey(duration);
  const bool running = co_await std::move(start);
  co_return running;
}

}  // namespace tovi::app
