/*
 * Stores what QML sets and parses the account map at each write, so user() is a plain read. The
 * holder setters signal on a change of pointer, the account setter on every write.
 */
#include "ui/shared/holders_controller.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "l10n/app_localizations.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

std::optional<User> UserOf(const QVariant& value) {
  const QVariantMap map = value.toMap();
  if (map.isEmpty()) return std::nullopt;
  try {
    return User::fromJson(
        parseJson(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact)));
  } catch (...) {
    // A map that cannot be read as an account counts as nobody signed in, instead of throwing into
    // the property write.
    return std::nullopt;
  }
}

}  // namespace

void HoldersController::setAuth(AuthProvider* auth) {
  if (auth == auth_) return;
  auth_ = auth;
  emit authChanged();
}

void HoldersController::setVpn(VpnProvider* vpn) {
  if (vpn == vpn_) return;
  vpn_ = vpn;
  emit vpnChanged();
}

void HoldersController::setApi(ApiProvider* api) {
  if (api == api_) return;
  api_ = api;
  emit apiChanged();
}

void HoldersController::setUserValue(const QVariant& user) {
  userValue_ = user;
  // Parsed before the signal, so handlers see both forms agree.
  user_ = UserOf(user);
  emit userChanged();
}

QString HoldersController::language() const {
  return texts().code();
}

QString HoldersController::text(const char* key) const {
  return texts().text(QString::fromLatin1(key));
}

}  // namespace tovi::app
