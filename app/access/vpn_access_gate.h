// The screens' access check before a start: asks the backend whether this device may start on
// the server, leaves a pass for the start that follows, and shows the localised denial,
// offering "Get Key" where a temporary key session can help.
#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

#include "access/vpn_access_pass.h"
#include "l10n/app_localizations.h"
#include "model/access_status.h"
#include "model/vpn_server.h"
#include "services/api_service.h"
#include "utils/screen_context.h"
#include "utils/time_scale.h"

namespace tovi::app {

class VpnAccessGate {
 public:
  using DeviceUid = std::function<QCoro::Task<QString>()>;
  // Starts the temporary key session for the screen (the "Get Key" action); does not wait.
  using RequestTemporaryKeyAccess = std::function<void(std::shared_ptr<ScreenContext>)>;
  // A backend service of the gate's own over a new backend client, one per check.
  using ApiServiceFactory = std::function<std::unique_ptr<ApiService>()>;

  VpnAccessGate(std::shared_ptr<VpnAccessPass> pass, DeviceUid deviceUid,
                RequestTemporaryKeyAccess requestTemporaryKeyAccess,
                ApiServiceFactory makeApiService = {}, TimeScale scale = {});

  // True when the backend grants access; false after showing the denial, or when the screen has
  // gone. Failures of the request (its time-out, backend errors) pass on to the caller. The
  // context is held weakly while the backend answers.
  QCoro::Task<bool> ensureVpnAccessAllowed(std::shared_ptr<ScreenContext> context,
                                           VpnServer server);

  static bool _offersGetKey(const QString& reason);
  static QString _localizedDenialMessage(const AppLocalizations& texts, const AccessStatus& status);

 private:
  std::shared_ptr<VpnAccessPass> pass_;
  DeviceUid deviceUid_;
  RequestTemporaryKeyAccess requestTemporaryKeyAccess_;
  ApiServiceFactory makeApiService_;
  TimeScale scale_;
};

}  // namespace tovi::app
