// What the connection start asks of a server list. VpnProvider answers it from the server list
// it owns, unless it was given one of these (tests script the servers this way); records are
// shared, so a latency measured there is seen here.
#pragma once

#include <QCoroTask>

#include <memory>
#include <vector>

#include "model/vpn_server.h"

namespace tovi::app {

class VpnServerSource {
 public:
  using Servers = std::vector<std::shared_ptr<VpnServer>>;

  virtual ~VpnServerSource() = default;

  // The available servers (a new list each call), from the 30 s cache or one shared fetch.
  virtual QCoro::Task<Servers> getServers() = 0;
  // The fresh record of the server about to be connected; the given one when the fetch fails.
  virtual QCoro::Task<std::shared_ptr<VpnServer>> _refreshServerForConnection(
      std::shared_ptr<VpnServer> server) = 0;
};

}  // namespace tovi::app
