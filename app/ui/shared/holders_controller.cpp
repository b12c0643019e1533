#include "ui/shared/holders_controller.h"

#include "l10n/app_localizations.h"

namespace tovi::app {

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

QString HoldersController::language() const {
  return texts().code();
}

QString HoldersController::text(const char* key) const {
  return texts().text(QString::fromLatin1(key));
}

}  // namespace tovi::app
