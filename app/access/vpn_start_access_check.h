// The start's own, authoritative access check. A screen's recent pass for the same server lets
// the start skip it; otherwise the request starts with the start and is awaited before the
// native start. A refusal or a failed request ends the start in the holder's error state.
#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

#include "access/vpn_access_check_host.h"
#include "access/vpn_access_pass.h"
#include "model/vpn_server.h"
#include "services/api_service.h"
#include "utils/flight.h"
#include "utils/json_value.h"

namespace tovi::app {

class VpnStartAccessCheck {
 public:
  using DeviceUid = std::function<QCoro::Task<QString>()>;
  // The access-status request a start began; its failure is dropped when nobody waits for it.
  using PendingAccess = std::shared_ptr<Flight<Json>>;

  struct StartAccess {
    // Access counts as verified: the start skips the check.
    bool verified = false;
    // Otherwise the request, already under way.
    PendingAccess pending;
  };

  // The host owns this check; api is the host's own backend service.
  VpnStartAccessCheck(VpnAccessCheckHost& host, std::shared_ptr<ApiService> api,
                      DeviceUid deviceUid, std::shared_ptr<VpnAccessPass> pass);

  // At the start's beginning: verified with the bypass (the pass is left alone) or with a
  // screen's recent pass for this server (used up, whatever it answers); otherwise the request
  // begins without waiting.
  StartAccess _beginStartAccessCheck(const VpnServer& server,
                                     bool bypassAccessCheckForPlanRecovery);
  QCoro::Task<Json> _fetchAuthoritativeVpnAccess(VpnServer server);
  // Waits for the pending request, or makes one when there is none. True only when the backend
  // grants access with a boolean true.
  QCoro::Task<bool> _verifyVpnAccessBeforeStart(VpnServer server, PendingAccess pending);

 private:
  VpnAccessCheckHost& host_;
  std::shared_ptr<ApiService> api_;
  DeviceUid deviceUid_;
  std::shared_ptr<VpnAccessPass> pass_;
  // Expires with this object: a wait that ends later touches nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tovi::app
