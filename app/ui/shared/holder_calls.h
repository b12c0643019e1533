// The holders' operations as the screens' controllers start them: over a guarded pointer, so a
// call whose holder has gone fails instead of reaching freed memory, and without a temporary
// inside any co_await.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>

#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"

namespace tovi::app {

QCoro::Task<QString> deviceUidOf(QPointer<AuthProvider> auth);
QCoro::Task<QUrl> telegramUriOf(QPointer<ApiProvider> api);
QCoro::Task<bool> startTemporaryVpnOf(QPointer<VpnProvider> vpn, std::chrono::seconds duration);

}  // namespace tovi::app
