// The home screen's seam over the application's real state holders.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>

#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/vpn_provider.h"
#include "services/device_bootstrap_service.h"
#include "ui/home/home_holders.h"

namespace tovi::app {

// Stands between the home screen and three Qt objects that it does not own: the overrides pass
// their calls to the members of Parts, so the screen's controller depends on the HomeHolders
// interface alone. Because the pointers are weak, this object neither keeps a holder alive nor
// deletes it. The signal inherited from HomeHolders repeats the session's isAuthenticatedChanged.
class AppHomeHolders : public HomeHolders {
  Q_OBJECT

 public:
  struct Parts {
    // A QPointer turns null when its object is destroyed, which lets the methods go on after a
    // holder has gone.
    QPointer<AuthProvider> auth;
    QPointer<VpnProvider> vpn;
    QPointer<DeviceUsageProvider> usage;
    // A new registration service for each start-up.
    std::function<std::shared_ptr<DeviceBootstrapService>()> makeBootstrap;
  };

  // The three holders are required; an absent operation does nothing.
  explicit AppHomeHolders(Parts parts, QObject* parent = nullptr);

  QCoro::Task<void> initAuthentication() override;
  bool rememberMe() const override;
  bool isAuthenticated() const override;
  QCoro::Task<bool> tryAutoLogin() override;
  std::optional<User> user() const override;
  bool shouldShowCodePrompt() override;
  QCoro::Task<bool> signout() override;

  void beginAppReadinessTask() override;
  void completeAppReadinessTask() override;
  void attachDeviceUsage() override;
  void startListeningVpnStatus() override;
  void disposeListener() override;
  bool hasCurrentServer() const override;
  bool connectedOrRunning() const override;
  QCoro::Task<void> loadServer() override;
  QCoro::Task<void> getVpnRunning() override;
  void startInternetWatchdog(std::optional<User> user) override;
  void updateCurrentUser(std::optional<User> user) override;

  QCoro::Task<void> registerDeviceIfNeeded() override;

  QCoro::Task<void> loadUsage() override;
  std::shared_ptr<void> holdAutoRefresh() override;

 private:
  // Has no setter: another set of holders needs a new AppHomeHolders.
  Parts parts_;
};

}  // namespace tovi::app
