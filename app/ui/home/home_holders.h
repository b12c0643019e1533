// What the home screen calls on the application's state holders: the session (AuthProvider),
// the connection (VpnProvider, its server load and watchdog), the device registration and the
// usage (DeviceUsageProvider). The holders outlive every screen; tests script this seam.
#pragma once

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

#include "model/user.h"

namespace tovi::app {

class HomeHolders : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The session.
  virtual QCoro::Task<void> initAuthentication() = 0;
  virtual bool rememberMe() const = 0;
  virtual bool isAuthenticated() const = 0;
  virtual QCoro::Task<bool> tryAutoLogin() = 0;
  virtual std::optional<User> user() const = 0;
  virtual bool shouldShowCodePrompt() = 0;
  virtual QCoro::Task<bool> signout() = 0;

  // The connection.
  virtual void beginAppReadinessTask() = 0;
  virtual void completeAppReadinessTask() = 0;
  // The usage counting begins and ends with the tunnel.
  virtual void attachDeviceUsage() = 0;
  virtual void startListeningVpnStatus() = 0;
  virtual void disposeListener() = 0;
  virtual bool hasCurrentServer() const = 0;
  // The state is connected or the tunnel is believed to run.
  virtual bool connectedOrRunning() const = 0;
  // Sets the current server from the saved one.
  virtual QCoro::Task<void> loadServer() = 0;
  // A tunnel left running by an earlier run is stopped; the state ends idle.
  virtual QCoro::Task<void> getVpnRunning() = 0;
  virtual void startInternetWatchdog(std::optional<User> user) = 0;
  virtual void updateCurrentUser(std::optional<User> user) = 0;

  // Best effort, on a new registration service.
  virtual QCoro::Task<void> registerDeviceIfNeeded() = 0;

  // The usage.
  virtual QCoro::Task<void> loadUsage() = 0;
  // The 20 s refresh runs while any screen holds it.
  virtual std::shared_ptr<void> holdAutoRefresh() = 0;

 signals:
  void isAuthenticatedChanged();
};

}  // namespace tovi::app
