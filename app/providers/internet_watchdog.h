// The internet watchdog: while the tunnel runs it looks every 15 s (45 s when the application was
// not in front when the watchdog started) and once a burst of connectivity changes has settled.
// A check asks first whether a physical network is up, then, at most once a minute, whether the
// account may still use the VPN, then whether traffic flows: cheaply by the tunnel's counters,
// and with the strict tunnel probe when the counters look idle and a random probe window is due,
// or after a failed check. Three failed checks in a row, confirmed by further evidence, stop the
// tunnel, cool its server down and ask for a reconnect; a physical network lost at two looks in a
// row stops the tunnel too. When the watchdog stopped the tunnel and the internet returns, it
// reconnects on its own, at most 5 times.
//
// Owned by the connection state holder (its host), on the application's event loop. Each start
// has its own run (the user, the two counts); work that began under an older run, session or
// stop gives up.
#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "model/user.h"
#include "providers/watchdog_host.h"
#include "services/connectivity_monitor.h"
#include "utils/clock.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kWatchdogPeriodInFront{15000};
inline constexpr std::chrono::milliseconds kWatchdogPeriodInBackground{45000};
inline constexpr std::chrono::milliseconds kAutoReconnectWait{60000};
inline constexpr int kMaxAutoReconnectAttempts = 5;
// A dead engine or service is known within about this while connected: the routes are gone (or
// dead) at once, and "Connected" over no tunnel is the worst thing this client can show.
inline constexpr std::chrono::milliseconds kEngineLivenessPeriod{1000};

class InternetWatchdog : public QObject {
  Q_OBJECT

 public:
  // True when a physical network adapter is up or the answer is inconclusive; never throws.
  using PhysicalNetworkUp = std::function<QCoro::Task<bool>()>;

  struct TrafficDelta {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
  };

  // host must outlive this object. connectivity may be none (no change is ever told); an empty
  // physical check runs the platform's. Fixed waits shrink by scale.
  InternetWatchdog(WatchdogHost& host, std::shared_ptr<ConnectivityMonitor> connectivity,
                   std::shared_ptr<const Clock> clock, PhysicalNetworkUp physicalNetworkUp = {},
                   TimeScale scale = {}, QObject* parent = nullptr);
  ~InternetWatchdog() override;

  // A fresh run for the user: the timer (period chosen now) and the connectivity subscription.
  void startInternetWatchdog(std::optional<User> user);
  // Ends the run; leaves the automatic reconnection's wish and attempts (a user stop resets them).
  void stopInternetWatchdog();
  // A stop or cancel by the user: no automatic reconnection follows.
  void resetAutoReconnect();
  // While connected, the engine's life is asked this often (a cheap "isRunning"), from the next
  // run on; zero: never.
  void setLivenessPeriod(std::chrono::milliseconds period);
  // The running access check's backend limit shrinks by this scale alone (as the fixed waits
  // until set): a test may shrink the periods and keep the limit of a real backend.
  void setAccessLimitScale(TimeScale scale);
  // The physical network check: true when an adapter is up or the answer is inconclusive.
  QCoro::Task<bool> physicalNetworkUp();

  // One look while the tunnel runs, or the reconnection when it does not; a look that overlaps
  // another returns at once. Nothing without a run.
  QCoro::Task<void> checkWhileRunning();
  QCoro::Task<void> tryAutoReconnectIfNeeded();

  QCoro::Task<bool> checkVpnTunnelPreferPassive(bool suspicious);
  // True when the tunnel was stopped for lack of access.
  QCoro::Task<bool> _enforceRunningVpnAccessPolicy();
  QCoro::Task<bool> _confirmVpnTunnelDeadAfterProbeFailure();
  // Counter differences over the observation; none when a read failed (no sample, not zero
  // traffic).
  QCoro::Task<std::optional<TrafficDelta>> _sampleVpnTrafficDelta(
      std::chrono::milliseconds observation = std::chrono::seconds(2));
  QCoro::Task<bool> _hasRecentVpnTrafficProgress(
      std::chrono::milliseconds observation = std::chrono::seconds(2));
  // The next idle probe: 45 to 75 s from now.
  void _scheduleNextActiveProbeWindow();
  bool _shouldRunActiveProbeNow();

  // State, for the holder and tests.
  bool running() const { return run_ != nullptr; }
  std::chrono::milliseconds period() const;
  bool watchdogCheckInProgress() const { return watchdogCheckInProgress_; }
  bool autoReconnectWanted() const { return autoReconnectWanted_; }
  bool autoReconnectInProgress() const { return autoReconnectInProgress_; }
  int autoReconnectAttempts() const { return autoReconnectAttempts_; }
  const std::optional<Clock::Monotonic>& nextActiveProbeAt() const { return nextActiveProbeAt_; }
  const std::optional<Clock::Monotonic>& lastAccessCheckAt() const { return lastAccessCheckAt_; }
  bool accessCheckInProgress() const { return accessCheckInProgress_; }
  int physicalLossCount() const { return run_ ? run_->physicalLossCount : 0; }
  int tunnelFailureCount() const { return run_ ? run_->tunnelFailureCount : 0; }

 private:
  // One start's own state, captured by its callbacks.
  struct Run {
    std::optional<User> user;
    int physicalLossCount = 0;
    int tunnelFailureCount = 0;
  };
  class Busy;

  void dispatch(std::shared_ptr<Run> run);
  QCoro::Task<void> dispatched(std::shared_ptr<Run> run);
  QCoro::Task<void> checkWhileRunning(std::shared_ptr<Run> run);
  QCoro::Task<void> tryAutoReconnectIfNeeded(std::shared_ptr<Run> run);
  // One liveness look: an engine or service found gone stops the tunnel and asks for the
  // watchdog's reconnection.
  QCoro::Task<void> checkEngineAlive(std::shared_ptr<Run> run);
  bool sameRunningSession(std::uint64_t generation) const;
  // After the reconnection's waits: still wanted, by the same run, with nothing begun since.
  bool reconnectStillWanted(const std::shared_ptr<Run>& run, std::uint64_t generation) const;
  QCoro::Task<void> stopBecauseInternetLost();
  QCoro::Task<void> stopBecauseTunnelDead(std::uint64_t generation);
  QCoro::Task<bool> canStartAfterInternetReturned();
  QCoro::Task<bool> hasPhysicalNetworkUp();
  QCoro::Task<bool> probeTunnel();
  // The access status for the running session, each try bounded, a timed-out one tried once
  // more while that session still runs.
  QCoro::Task<Json> _fetchRunningAccess(VpnServer server, std::uint64_t generation);

  WatchdogHost& host_;
  std::shared_ptr<ConnectivityMonitor> connectivity_;
  std::shared_ptr<const Clock> clock_;
  PhysicalNetworkUp physicalNetworkUp_;
  TimeScale scale_;
  TimeScale accessLimitScale_;

  std::shared_ptr<Run> run_;
  std::unique_ptr<QTimer> watchdogTimer_;
  std::chrono::milliseconds livenessPeriod_{0};
  std::unique_ptr<QTimer> livenessTimer_;
  bool livenessCheckInProgress_ = false;
  QMetaObject::Connection changedSubscription_;
  QMetaObject::Connection settledSubscription_;
  bool watchdogCheckInProgress_ = false;
  bool autoReconnectWanted_ = false;
  bool autoReconnectInProgress_ = false;
  int autoReconnectAttempts_ = 0;
  std::optional<Clock::Monotonic> nextActiveProbeAt_;
  std::optional<Clock::Monotonic> lastAccessCheckAt_;
  bool accessCheckInProgress_ = false;
  // Which access check the flag belongs to.
  std::uint64_t accessCheckSerial_ = 0;
  QRandomGenerator probeRandom_;
};

}  // namespace tovi::app
