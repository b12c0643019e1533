// The "Get Key" action: for a signed-in user it opens the messenger link; for everybody else it
// asks the backend for a temporary key session, runs the temporary tunnel it grants, and then
// opens the sign-in page and the messenger link, announcing each step on the screen. One
// request runs at a time in the whole application; a tap while one runs does nothing.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include "access/key_access_ui.h"
#include "l10n/app_localizations.h"
#include "model/temporary_key_session.h"
#include "services/api_service.h"
#include "utils/screen_context.h"
#include "utils/time_scale.h"

namespace tovi::app {

class TemporaryKeyAccess {
 public:
  using DeviceUid = std::function<QCoro::Task<QString>()>;
  // AuthProvider::isAuthenticated.
  using IsSignedIn = std::function<bool()>;
  // ApiProvider::getTelegramUri (never fails).
  using TelegramUri = std::function<QCoro::Task<QUrl>()>;
  // TemporaryVpnSession::startTemporaryVpnForKey of the connection manager.
  using StartTemporaryVpn = std::function<QCoro::Task<bool>(std::chrono::seconds)>;
  // A backend service of the request's own over a new backend client, one per request.
  using ApiServiceFactory = std::function<std::unique_ptr<ApiService>()>;

  // All required but makeApiService.
  struct Parts {
    DeviceUid deviceUid;
    IsSignedIn isSignedIn;
    TelegramUri telegramUri;
    StartTemporaryVpn startTemporaryVpnForKey;
    std::shared_ptr<KeyAccessUi> ui;
    // Empty: a service from the build's settings.
    ApiServiceFactory makeApiService;
    TimeScale scale;
  };

  explicit TemporaryKeyAccess(Parts parts);

  // Completes when the key flow has been handed to the user; shows its own notices. The
  // screen is held weakly and checked after every wait. A failure after the temporary tunnel
  // was asked for passes on, once the in-flight mark is cleared.
  QCoro::Task<void> requestTemporaryKeyAccess(std::shared_ptr<ScreenContext> context);

  // A request runs somewhere in the application.
  static bool inFlight();

  // "Starting VPN for 10 min to get your key — 2 free session(s) left today." in the table's
  // language.
  static QString _announcement(const AppLocalizations& texts, const TemporaryKeySession& session);

 private:
  static QCoro::Task<void> _request(std::shared_ptr<const Parts> parts,
                                    std::shared_ptr<ScreenContext> context);

  std::shared_ptr<const Parts> parts_;
};

}  // namespace tovi::app
