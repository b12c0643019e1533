// What the server list reads and changes on the connection state holder that owns it: the
// current server and user, the selection, the busy flags, the state and error the screens show,
// and the start and stop of the tunnel.
#pragma once

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "model/server_selection.h"
#include "model/user.h"
#include "model/vpn_server.h"

namespace tovi::app {

class ServerListOwner {
 public:
  virtual ~ServerListOwner() = default;

  // The setters below change the field only; notifyListeners publishes.
  virtual std::shared_ptr<VpnServer> currentServer() const = 0;
  virtual void setCurrentServer(std::shared_ptr<VpnServer> server) = 0;
  virtual void setCurrentUser(std::optional<User> user) = 0;
  virtual ServerSelection serverSelection() const = 0;
  virtual void setServerSelection(ServerSelection selection) = 0;
  virtual void setSwitchingServer(bool switching) = 0;
  virtual std::optional<QString> error() const = 0;
  virtual void setError(QString text) = 0;

  // The server of the saved session (`vpn_server_id`), none when it is not stored.
  virtual std::optional<std::int64_t> savedSessionServerId() const = 0;
  virtual bool isBusy() const = 0;
  virtual bool startInProgress() const = 0;
  // The state is `connected` or the tunnel is believed to run.
  virtual bool isConnected() const = 0;

  // State changes, each published: `loadingServer`; at the end of a server load `connected`
  // when the state is `connected` at that moment, else `idle`; `error` with a text.
  virtual void _setLoadingServer() = 0;
  virtual void _setServerLoaded() = 0;
  virtual void _setErrorState(QString text) = 0;
  // "VpnProvider.<operation> failed: <error>" to the log entry point.
  virtual void _logError(QString operation, QString error) = 0;
  // _logError, then the error state with the friendly text of the failure.
  virtual void _handleProviderError(std::exception_ptr error, QString operation) = 0;
  virtual void notifyListeners() = 0;

  // Ends when the start has ended; the outcome is read from the state. Never fails.
  virtual QCoro::Task<void> startVpn(std::optional<User> user,
                                     std::shared_ptr<VpnServer> server) = 0;
  // Ends once the tunnel is stopped; a failure passes on.
  virtual QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) = 0;
};

}  // namespace tovi::app
