// The connection state holder as the server list sees it, for tests: fields in the open, every
// state change, log line, start and stop written down; a start connects or fails as set.
#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

#include "services/server_list_owner.h"
#include "services/vpn_channel_error_mapper.h"

namespace tovi::app::testing {

// Lets a test drive the server list by setting plain fields and reading them back afterwards. The
// setters only store, without notifying. States, logs and calls go to separate lists, so order is
// kept within a list but not between them.
class RecordingServerListOwner : public ServerListOwner {
 public:
  std::shared_ptr<VpnServer> currentServer() const override { return current; }
  void setCurrentServer(std::shared_ptr<VpnServer> server) override { current = std::move(server); }
  void setCurrentUser(std::optional<User> value) override { user = std::move(value); }
  ServerSelection serverSelection() const override { return selection; }
  void setServerSelection(ServerSelection value) override { selection = std::move(value); }
  void setSwitchingServer(bool value) override { switching = value; }
  std::optional<QString> error() const override { return errorText; }
  void setError(QString text) override { errorText = std::move(text); }
  std::optional<std::int64_t> savedSessionServerId() const override { return savedServerId; }
  // A switch counts as busy even when the busy field is false; a start in progress does not.
  bool isBusy() const override { return busy || switching; }
  bool startInProgress() const override { return starting; }
  bool isConnected() const override { return connected; }

  void _setLoadingServer() override { states << QStringLiteral("loadingServer"); }
  // The word follows the connected flag at the moment of the call, and an earlier error text
  // stays.
  void _setServerLoaded() override { states << QLatin1String(connected ? "connected" : "idle"); }
  // Unlike the two states above, this one also counts a notification.
  void _setErrorState(QString text) override {
    states << QStringLiteral("error");
    errorText = std::move(text);
    ++notifications;
  }
  void _logError(QString operation, QString error) override {
    logs << QStringLiteral("VpnProvider.") + operation + QStringLiteral(" failed: ") + error;
  }
  // One call leaves one log line, one "error" state and one notification. Operation "refresh" logs
  // "VpnProvider.refresh failed: " and the error's text.
  void _handleProviderError(std::exception_ptr error, QString operation) override {
    _logError(operation, VpnChannelErrorMapper::textOf(error));
    _setErrorState(VpnChannelErrorMapper::textOf(error));
  }
  void notifyListeners() override { ++notifications; }

  // The server must not be null, as its id is read: id 7 records "start:7". A failed start also
  // clears an earlier connection, and without a startError the old errorText remains.
  QCoro::Task<void> startVpn(std::optional<User>, std::shared_ptr<VpnServer> server) override {
    calls << QStringLiteral("start:%1").arg(server->id);
    connected = startConnects;
    if (!startConnects && startError) errorText = startError;
    co_return;
  }
  // Disconnects whatever the flags say; they are only recorded. stopVpn(true, false) writes "stop
  // keepWatchdog=true userRequested=false".
  QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) override {
    calls << QStringLiteral("stop keepWatchdog=%1 userRequested=%2")
                 .arg(QLatin1String(keepInternetWatchdog ? "true" : "false"),
                      QLatin1String(userRequested ? "true" : "false"));
    connected = false;
    co_return;
  }

  std::shared_ptr<VpnServer> current;
  std::optional<User> user;
  ServerSelection selection;
  bool switching = false;
  std::optional<QString> errorText;
  std::optional<std::int64_t> savedServerId;
  bool busy = false;
  bool starting = false;
  bool connected = false;
  // What a start does: connect, or fail leaving this text (none: no text of its own).
  bool startConnects = true;
  std::optional<QString> startError;

  QStringList states;
  QStringList logs;
  QStringList calls;
  int notifications = 0;
};

}  // namespace tovi::app::testing
