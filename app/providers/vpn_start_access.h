// What the connection start asks of the access gate: its own, authoritative access check and a
// screen's recent pass. The access gate is a class of its own, owned by VpnProvider, that
// implements this.
#pragma once

#include <QCoroTask>

#include <cstdint>

#include "model/vpn_server.h"

namespace tovi::app {

class VpnStartAccess {
 public:
  virtual ~VpnStartAccess() = default;

  // A screen's check passed for the server.
  virtual void noteAccessVerifiedByUi(std::int64_t serverId) = 0;
  // True once when a screen passed this server within the last 15 s.
  virtual bool _consumeRecentUiAccessVerification(std::int64_t serverId) = 0;
  // True when the backend grants the start; a refusal or a failure ends the start in the
  // holder's error state.
  virtual QCoro::Task<bool> _verifyVpnAccessBeforeStart(VpnServer server) = 0;
};

}  // namespace tovi::app
