// What the temporary key session asks of the connection manager to run its tunnel: the server
// load, the start and the stop. VpnProvider implements it with its own operations of those
// names; the state the session reads (view state, running flag, current server and user, the
// session counter) it reads from VpnProvider itself.
#pragma once

#include <QCoroTask>

#include <memory>
#include <optional>

#include "model/user.h"
#include "model/vpn_server.h"

namespace tovi::app {

class TemporaryVpnStarter {
 public:
  virtual ~TemporaryVpnStarter() = default;

  // Makes the fastest available server current; a failure ends in the holder's error state.
  virtual QCoro::Task<void> loadFastestServer() = 0;
  // Completes when the start has ended; the outcome is in the holder's state. Does not fail.
  virtual QCoro::Task<void> startVpn(std::optional<User> user, std::shared_ptr<VpnServer> server,
                                     bool bypassAccessCheckForPlanRecovery) = 0;
  // Completes when the tunnel is stopped and the holder idle; a failure passes on.
  virtual QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) = 0;
};

}  // namespace tovi::app
