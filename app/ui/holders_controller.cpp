/*
 * Each setter returns early for the holder it already has, so its signal marks a real change, and
 * text() finds a string by way of language(), which falls back to English.
 */
#include "ui/holders_controller.h"

#include "l10n/app_localizations.h"

namespace tovi::app {

namespace {
constexpr char kDefaultLanguage[] = "en";
}  // namespace

void HoldersController::setAuth(AuthProvider* auth) {
  if (auth == auth_) return;
  // Stored before the signal, so a handler already gets the new holder from auth().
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

void HoldersController::setTheme(ThemeController* theme) {
  if (theme == theme_) return;
  theme_ = theme;
  emit themeChanged();
}

QString HoldersController::language() const {
  return theme_ ? theme_->locale() : QString::fromLatin1(kDefaultLanguage);
}

QString HoldersController::text(const char* key) const {
  return lookupAppLocalizations(language()).text(QString::fromLatin1(key));
}

}  // namespace tovi::app
