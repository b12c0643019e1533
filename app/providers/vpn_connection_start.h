// The one road from a connect request to a running tunnel: the guards, the internet and access
// checks started at once and awaited later, the server refresh, then the connection plan walked
// under a 360 s safety net, each profile started through the channel's start sequence and
// accepted only when the tunnel probe passes; failed starts are reported to the backend. Owned
// by VpnProvider, whose fields it changes through the holder's own operations.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "access/vpn_start_access_check.h"
#include "model/user.h"
#include "model/vpn_server.h"
#include "model/windows_profile.h"
#include "services/client_error_reporter.h"
#include "services/device_bootstrap_service.h"
#include "services/preferences_store.h"
#include "utils/flight.h"
#include "utils/time_scale.h"

namespace tovi::app {

class VpnProvider;

class VpnConnectionStart {
 public:
  // The per-application rules for the service, read together once per start.
  struct AppRules {
    QString filterMode;
    QStringList apps;
  };
  using AppRulesSource = std::function<AppRules()>;
  // Completes once the screens have drawn the latest state. A hidden or minimised window draws
  // no frame: the start waits a bounded time only.
  using FrameDrawn = std::function<QCoro::Task<void>()>;

  struct Parts {
    std::shared_ptr<PreferencesStore> preferences;
    // Absent: no client id can be made usable, the start ends "not ready".
    std::shared_ptr<DeviceBootstrapService> deviceBootstrap;
    // Absent: failed starts are not reported.
    std::shared_ptr<ClientErrorReporter> errorReporter;
    // Empty: the holder's per-application settings, both at once.
    AppRulesSource appRules;
    // Empty: the next turn of the event loop.
    FrameDrawn frameDrawn;
    TimeScale scale;
  };

  VpnConnectionStart(VpnProvider& holder, Parts parts);
  VpnConnectionStart(const VpnConnectionStart&) = delete;
  VpnConnectionStart& operator=(const VpnConnectionStart&) = delete;

  // Completes when the start has ended; the outcome is in the holder's fields. Never fails.
  QCoro::Task<void> startVpn(std::optional<User> user, std::shared_ptr<VpnServer> server,
                             bool bypassAccessCheckForPlanRecovery = false);

  // Waits for the pending internet check: true when it found internet; a cancel gives false
  // and changes nothing; no internet leaves the holder in reconnectRequired.
  QCoro::Task<bool> ensureInternetAvailableBeforeStart(std::shared_ptr<Flight<bool>> pending,
                                                       std::uint64_t generation);
  // The device-scoped client id of the proxy core: the stored one when usable, else after one
  // registration; none when still not usable. A failed registration passes on.
  QCoro::Task<std::optional<QString>> _resolveActiveVpnUuid();
  // True when the engine reports running within 25 polls; false at once on a cancel. With
  // engineEnd, false as soon as the service says the engine has ended, its text in engineEnd.
  QCoro::Task<bool> _waitUntilVpnReallyRunning(std::uint64_t generation,
                                               QString* engineEnd = nullptr);
  // Failures are logged and swallowed.
  QCoro::Task<void> _stopNativeAfterCancelledStart(QString serverHost);
  static QString _friendlyXrayError(const QString& text);

  // Whether the run that began under this session counter is to give up: a cancel or stop, the
  // safety net, or a later start.
  bool _cancelled(std::uint64_t generation) const;
  // Whether no later start has begun since: only then may the run touch the native side or
  // the holder.
  bool _current(std::uint64_t generation) const { return latestGeneration_ == generation; }

 private:
  struct Run;

  // True once the flight has ended; false as soon as the run is cancelled (the flight runs on).
  template <typename T>
  QCoro::Task<bool> _untilDoneOrCancelled(std::shared_ptr<Flight<T>> flight,
                                          std::uint64_t generation);
  QCoro::Task<bool> _startVpnInternal(std::shared_ptr<Run> run);
  QCoro::Task<void> _walkPlan(std::shared_ptr<Run> run);
  // Step F: any other failure of the run.
  QCoro::Task<void> _failRun(std::shared_ptr<Run> run, std::exception_ptr failure);
  QCoro::Task<void> _finishRun(std::shared_ptr<Run> run);
  // The drawn frame, bounded.
  QCoro::Task<void> _waitForFrame();
  // A fixed wait of the start, scaled.
  QCoro::Task<void> _wait(std::chrono::milliseconds duration);
  void _connected(const std::optional<User>& user);
  void _report(const QString& errorType, const QString& message,
               const std::optional<QString>& stack);
  AppRules _appRules() const;

  VpnProvider& holder_;
  Parts parts_;
  std::uint64_t latestGeneration_ = 0;
  // Expires with this object: a run resumed after the holder went touches nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tovi::app
