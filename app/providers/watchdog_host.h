// What the internet watchdog reads and does on the connection state holder that owns it. The
// holder (VpnProvider) implements this.
#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "model/user.h"
#include "model/vpn_server.h"
#include "providers/connection_clock.h"
#include "services/v2ray_channel.h"
#include "utils/clock.h"
#include "utils/json_value.h"

namespace tovi::app {

class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;

  // The connection state.
  // viewState connected, or isVpnRunning set.
  virtual bool _isConnectedOrRunning() const = 0;
  virtual bool _isDisconnecting() const = 0;
  // viewState preparing or connecting.
  virtual bool _isPreparingOrConnecting() const = 0;
  virtual bool startInProgress() const = 0;
  virtual bool cancelRequested() const = 0;
  virtual std::uint64_t sessionGeneration() const = 0;
  virtual std::shared_ptr<VpnServer> currentServer() const = 0;
  virtual const ConnectionClock& startTime() const = 0;
  virtual Qt::ApplicationState lifecycleState() const = 0;
  virtual bool tempSessionActive() const = 0;
  virtual const std::optional<Clock::Monotonic>& startGraceUntil() const = 0;
  virtual void _setStartGraceUntil(std::optional<Clock::Monotonic> until) = 0;
  // currentUser := user, nothing else.
  virtual void _setCurrentUser(std::optional<User> user) = 0;

  // The state changes the watchdog makes.
  // isVpnRunning false, startTime cleared, clock stopped.
  virtual void _resetRunningSession() = 0;
  // viewState reconnectRequired; the error text replaced only when one is given.
  virtual void _setReconnectRequired(std::optional<QString> error) = 0;
  // viewState error with the text.
  virtual void _setErrorState(QString error) = 0;

  // The connection's start and stop. A stop with keepInternetWatchdog false ends the watchdog
  // too; one with userRequested false leaves the automatic reconnection as the watchdog set it.
  virtual QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) = 0;
  // Never fails; the outcome is in the connection state.
  virtual QCoro::Task<void> startVpn(std::optional<User> user,
                                     std::shared_ptr<VpnServer> server) = 0;

  // The server cooldown of the connection plan.
  virtual void _markServerBad(std::int64_t serverId) = 0;
  // The backend's access status (can_start, reason, message) for this device on the server.
  virtual QCoro::Task<Json> _fetchAuthoritativeVpnAccess(VpnServer server) = 0;
  // One error report to the backend; returns at once.
  virtual void _reportError(const QString& errorType, const QString& message) = 0;
  virtual void _logError(const QString& operation, std::exception_ptr error,
                         const std::optional<QString>& stack) = 0;

  // The tunnel, through the "v2ray" channel and the tunnel probe. None of them fails.
  // "trafficStats"; none when the read failed, never zeros in its place: a zero would make the
  // next good read look like traffic.
  virtual QCoro::Task<std::optional<V2RayChannel::TrafficStats>> _readVpnTrafficStats() = 0;
  // "isRunning"; false on any failure.
  virtual QCoro::Task<bool> _readVpnRunning() = 0;
  // The proxy core's last error text; empty when there is none.
  virtual QCoro::Task<QString> _readXrayLastError() = 0;
  // The strict tunnel probe while connected.
  virtual QCoro::Task<bool> checkWindowsTunnelWatchdog(QString serverHost) = 0;
  // The direct internet check, one pass.
  virtual QCoro::Task<bool> hasRealInternet(bool retryDuringStartup) = 0;
};

}  // namespace tovi::app
