/*
 * Watches a running VPN session, stops it when the physical network, the access right, the tunnel
 * or the engine is lost, and reconnects once the internet is back, except after a denial. Timer
 * ticks and settled connectivity changes enter through dispatch(), which leads to the check of a
 * running session or to the reconnection. The loss and failure counts belong to the Run of one
 * watchdog start, while the wish to reconnect and the attempt count outlive a stop. Because the
 * session or the object can go during a wait, long operations carry the session generation they
 * began in and a guarded pointer.
 */
#include "providers/internet_watchdog.h"

#include <QPointer>

#include <utility>

#include "exceptions/timeout_error.h"
#include "model/access_status.h"
#include "services/physical_network_check.h"
#include "utils/app_logger.h"
#include "utils/flight.h"
#include "utils/precise_wait.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPhysicalRecheckDelay = 1s;
// A check counts one loss when two looks 1 s apart both find no network, so a stop takes four
// failed looks over two checks.
constexpr int kPhysicalLossLimit = 2;
constexpr int kTunnelFailureLimit = 3;
// Progress means strictly more than these limits: 128 incoming bytes in one observation are still
// no sign of life, 129 are.
constexpr qint64 kDownloadProgressBytes = 128;
constexpr qint64 kUploadProgressBytes = 512;
constexpr std::chrono::milliseconds kTrafficObservation = 2s;
constexpr std::chrono::milliseconds kConfirmProbeDelay = 2s;
constexpr std::chrono::milliseconds kConfirmLongObservation = 3s;
constexpr std::chrono::seconds kProbeWindowBase = 45s;
constexpr int kProbeWindowRandomSeconds = 30;
constexpr std::chrono::seconds kAccessCheckInterval = 60s;
// The running access check's own bound: a try of 5 s, once more after a time-out.
constexpr std::chrono::milliseconds kRunningAccessLimit = 5s;
constexpr int kRunningAccessAttempts = 2;
constexpr int kXrayErrorTail = 800;

constexpr char kDeadTunnelReport[] = "vpn_tunnel_dead";
constexpr char kTunnelLostError[] = "VPN tunnel lost internet";
constexpr char kReconnectGaveUp[] =
    "The VPN could not reconnect automatically. Please connect again.";
constexpr char kUnknownReason[] = "unknown";
constexpr char kDefaultRevokedMessage[] =
    "Your VPN allowance or subscription has ended. Please choose a plan.";
constexpr char kAccessPolicyOperation[] = "_enforceRunningVpnAccessPolicy";
constexpr char kWatchdogOperation[] = "internetWatchdog";

constexpr char kConnectivityChangedLine[] = "Internet watchdog: connectivity changed: ";
constexpr char kPhysicalLossLine[] = "Internet watchdog: physical network loss %1/%2";
constexpr char kGraceLine[] = "Internet watchdog: tunnel check deferred during short start grace";
constexpr char kRecoveredLine[] = "Internet watchdog: VPN internet recovered, resetting failures";
constexpr char kTunnelFailedLine[] = "Internet watchdog: VPN tunnel internet failed %1/%2";
constexpr char kThresholdLine[] =
    "Internet watchdog: threshold reached; confirming tunnel death with native state and traffic "
    "evidence";
constexpr char kCooldownLine[] =
    "Server cooldown started after confirmed watchdog tunnel failure: server=%1, host=%2, "
    "platform=windows";
constexpr char kTrafficProgressLine[] = "VPN watchdog traffic progress: downDelta=%1, upDelta=%2";
constexpr char kTrafficFailedLine[] = "VPN watchdog traffic sample failed: ";
constexpr char kTrafficReadFailed[] = "the traffic counters could not be read";
constexpr char kNotRunningLine[] = "VPN watchdog confirmation: native VPN is not running";
constexpr char kIncomingTrafficLine[] =
    "VPN watchdog confirmation: incoming TUN traffic observed; keeping VPN alive";
constexpr char kSecondProbeLine[] = "VPN watchdog confirmation: second tunnel probe succeeded";
constexpr char kTrafficRecoveredLine[] =
    "VPN watchdog confirmation: tunnel traffic recovered after strict probe failure; keeping VPN "
    "alive";
constexpr char kRevokedLine[] =
    "VpnProvider running access revoked: server=%1, reason=%2, message=%3";
constexpr char kInternetLostLine[] =
    "Internet watchdog: confirmed physical internet loss, stopping VPN";
constexpr char kWaitingLine[] = "Internet watchdog: auto reconnect waiting for real internet";
constexpr char kReconnectLine[] = "Internet watchdog: internet returned, auto reconnect attempt ";
constexpr char kEngineGoneLine[] =
    "Internet watchdog: the VPN engine or the service is gone while connected; stopping the VPN";

}  // namespace

// Marks a check (and a reconnection) as running for as long as it lives, also when it fails.
class InternetWatchdog::Busy {
 public:
  Busy(InternetWatchdog& watchdog, bool reconnect) : watchdog_(&watchdog), reconnect_(reconnect) {
    watchdog.watchdogCheckInProgress_ = true;
    if (reconnect_) watchdog.autoReconnectInProgress_ = true;
  }
  ~Busy() {
    if (!watchdog_) return;
    watchdog_->watchdogCheckInProgress_ = false;
    if (reconnect_) watchdog_->autoReconnectInProgress_ = false;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  // Guarded, because a suspended check may end after the watchdog has gone; the destructor then
  // has no flags to clear.
  QPointer<InternetWatchdog> watchdog_;
  bool reconnect_;
};

InternetWatchdog::InternetWatchdog(WatchdogHost& host,
                                   std::shared_ptr<ConnectivityMonitor> connectivity,
                                   std::shared_ptr<const Clock> clock,
                                   PhysicalNetworkUp physicalNetworkUp, TimeScale scale,
                                   QObject* parent)
    : QObject(parent),
      host_(host),
      connectivity_(std::move(connectivity)),
      clock_(clock ? std::move(clock) : Clock::system()),
      physicalNetworkUp_(std::move(physicalNetworkUp)),
      scale_(scale),
      accessLimitScale_(scale) {
  if (!physicalNetworkUp_) {
    // The check holds nothing of this object: it may outlive it.
    physicalNetworkUp_ =
        [check = PhysicalNetworkCheck(PhysicalNetworkCheck::platformCommand(), scale)] {
          return check.hasWindowsPhysicalNetworkUp();
        };
  }
}

InternetWatchdog::~InternetWatchdog() {
  QObject::disconnect(changedSubscription_);
  QObject::disconnect(settledSubscription_);
}

std::chrono::milliseconds InternetWatchdog::period() const {
  if (!watchdogTimer_) return std::chrono::milliseconds{0};
  return std::chrono::milliseconds{watchdogTimer_->interval()};
}

// Can be called while a watchdog runs: the old timer and subscriptions go first, so the old run
// gets no further ticks. The new Run has its own loss and failure counts, and a check still
// suspended keeps the old Run alive and counts there.
void InternetWatchdog::startInternetWatchdog(std::optional<User> user) {
  QObject::disconnect(changedSubscription_);
  QObject::disconnect(settledSubscription_);
  watchdogTimer_.reset();

  auto run = std::make_shared<Run>();
  run->user = std::move(user);
  run_ = run;

  if (connectivity_) {
    changedSubscription_ =
        connect(connectivity_.get(), &ConnectivityMonitor::connectivityChanged, this,
                [](const QString& results) {
                  AppLogger::log(QString::fromUtf8(kConnectivityChangedLine) + results);
                });
    // The monitor settles a burst of changes kConnectivitySettleDelay after its first one.
    settledSubscription_ = connect(connectivity_.get(), &ConnectivityMonitor::connectivitySettled,
                                   this, [this, run] { dispatch(run); });
  }

  // The period is chosen once, by whether the application is in front now.
  const auto period = host_.lifecycleState() == Qt::ApplicationActive ? kWatchdogPeriodInFront
                                                                      : kWatchdogPeriodInBackground;
  watchdogTimer_ = std::make_unique<QTimer>(this);
  watchdogTimer_->setTimerType(Qt::PreciseTimer);
  watchdogTimer_->setInterval(scale_(period));
  connect(watchdogTimer_.get(), &QTimer::timeout, this, [this, run] { dispatch(run); });
  watchdogTimer_->start();

  livenessTimer_.reset();
  // A period of zero or less leaves the liveness look off. A positive one is used as given,
  // without the scale applied to the watchdog period, and a later setLivenessPeriod() takes effect
  // at the next start.
  if (livenessPeriod_ > std::chrono::milliseconds::zero()) {
    livenessTimer_ = std::make_unique<QTimer>(this);
    livenessTimer_->setInterval(livenessPeriod_);
    connect(livenessTimer_.get(), &QTimer::timeout, this, [this, run] {
      // Nobody waits; an overlapping look is refused by its flag.
      QCoro::Task<void> task = checkEngineAlive(run);
    });
    livenessTimer_->start();
  }
}

void InternetWatchdog::setLivenessPeriod(std::chrono::milliseconds period) {
  livenessPeriod_ = period;
}

void InternetWatchdog::setAccessLimitScale(TimeScale scale) {
  accessLimitScale_ = scale;
}

QCoro::Task<bool> InternetWatchdog::physicalNetworkUp() {
  return hasPhysicalNetworkUp();
}

// Asks the service whether its engine runs and stops the VPN at the first negative answer, without
// the failure counting of the tunnel check. It skips the look while a disconnect, start or cancel
// is under way, since a missing engine may then be normal.
QCoro::Task<void> InternetWatchdog::checkEngineAlive(std::shared_ptr<Run> run) {
  if (livenessCheckInProgress_ || run_ != run || !host_._isConnectedOrRunning() ||
      host_._isDisconnecting() || host_.startInProgress() || host_.cancelRequested()) {
    co_return;
  }
  const QPointer<InternetWatchdog> self(this);
  const std::uint64_t generation = host_.sessionGeneration();
  livenessCheckInProgress_ = true;
  const bool running = co_await host_._readVpnRunning();
  if (!self) co_return;
  // Cleared before the early return below; left set, it would refuse later looks.
  livenessCheckInProgress_ = false;
  if (running || run_ != run || !sameRunningSession(generation)) co_return;

  // The service answers for its engine; a service that is gone or does not answer has none. The
  // service has already removed the routes and the DNS (or died with them set): traffic leaves
  // outside the tunnel, so "Connected" must go at once.
  AppLogger::log(QString::fromUtf8(kEngineGoneLine));
  autoReconnectWanted_ = true;
  host_._setStartGraceUntil(std::nullopt);
  try {
    // The stop also starts a stopped service, whose start-up cleans up what its death left.
    QCoro::Task<void> stop = host_.stopVpn(true, false);
    co_await std::move(stop);
  } catch (...) {
    // The stop left the error state with its text.
    if (self)
      host_._logError(QString::fromUtf8(kWatchdogOperation), std::current_exception(),
                      std::nullopt);
    co_return;
  }
  if (!self) co_return;
  // Reconnected by the watchdog's own rules once the internet is there.
  host_._setReconnectRequired(QString::fromUtf8(kTunnelLostError));
}

// Ends the run but keeps the wish to reconnect and the attempt count, which resetAutoReconnect()
// clears. Dropping run_ and the reconnect flag makes a reconnection in its wait fail
// reconnectStillWanted() and end without a start. watchdogCheckInProgress_ is left alone, as the
// Busy of a suspended check still resets it.
void InternetWatchdog::stopInternetWatchdog() {
  QObject::disconnect(changedSubscription_);
  QObject::disconnect(settledSubscription_);
  watchdogTimer_.reset();
  livenessTimer_.reset();
  run_.reset();
  autoReconnectInProgress_ = false;
  accessCheckInProgress_ = false;
  host_._setStartGraceUntil(std::nullopt);
  nextActiveProbeAt_.reset();
  lastAccessCheckAt_.reset();
}

// Forgets the wish, the running reconnection and the count of attempts, so a later loss begins
// with the full number of attempts again. A reconnection now waiting finds its wish gone and ends
// without starting the VPN.
void InternetWatchdog::resetAutoReconnect() {
  autoReconnectWanted_ = false;
  autoReconnectInProgress_ = false;
  autoReconnectAttempts_ = 0;
  host_._setStartGraceUntil(std::nullopt);
}

void InternetWatchdog::dispatch(std::shared_ptr<Run> run) {
  // Nobody waits: the timer never waits for a check, the flags refuse overlapping ones.
  QCoro::Task<void> task = dispatched(std::move(run));
}

// Picks the work by the session's state at the tick. Failures of either branch end as a log entry
// here, because the caller drops the task and an exception would reach nobody.
QCoro::Task<void> InternetWatchdog::dispatched(std::shared_ptr<Run> run) {
  const QPointer<InternetWatchdog> self(this);
  try {
    if (host_._isConnectedOrRunning()) {
      QCoro::Task<void> check = checkWhileRunning(run);
      co_await std::move(check);
    } else {
      QCoro::Task<void> reconnect = tryAutoReconnectIfNeeded(run);
      co_await std::move(reconnect);
    }
  } catch (...) {
    if (self)
      host_._logError(QString::fromUtf8(kWatchdogOperation), std::current_exception(),
                      std::nullopt);
  }
}

QCoro::Task<void> InternetWatchdog::checkWhileRunning() {
  if (!run_) return []() -> QCoro::Task<void> { co_return; }();
  return checkWhileRunning(run_);
}

QCoro::Task<void> InternetWatchdog::tryAutoReconnectIfNeeded() {
  if (!run_) return []() -> QCoro::Task<void> { co_return; }();
  return tryAutoReconnectIfNeeded(run_);
}

// True while the session a check began in still runs undisturbed. The generation tells it from a
// later session; the other conditions refuse one that a disconnect, start or cancel is already
// changing.
bool InternetWatchdog::sameRunningSession(std::uint64_t generation) const {
  return host_.sessionGeneration() == generation && host_._isConnectedOrRunning() &&
         !host_._isDisconnecting() && !host_.startInProgress() && !host_.cancelRequested();
}

// One check looks at the physical network, then the access right, then the tunnel, and ends at the
// first that fails. The order matters: a tunnel probe without a network would blame the tunnel for
// a loss outside it. The session is compared again after the waits, so that a result is not
// applied to a session that began meanwhile.
QCoro::Task<void> InternetWatchdog::checkWhileRunning(std::shared_ptr<Run> run) {
  if (watchdogCheckInProgress_ || autoReconnectInProgress_) co_return;
  if (!host_._isConnectedOrRunning()) {
    // Runs before Busy is made, because tryAutoReconnectIfNeeded() refuses while the check flag is
    // set.
    QCoro::Task<void> reconnect = tryAutoReconnectIfNeeded(run);
    co_await std::move(reconnect);
    co_return;
  }
  const QPointer<InternetWatchdog> self(this);
  const std::uint64_t generation = host_.sessionGeneration();
  const Busy busy(*this, false);

  bool physicalUp = co_await hasPhysicalNetworkUp();
  if (!self || !sameRunningSession(generation)) co_return;
  if (!physicalUp) {
    // A single failed look can be a short gap, such as an adapter switching networks; a second
    // look after the delay decides.
    co_await preciseWait(scale_(kPhysicalRecheckDelay));
    if (!self) co_return;
    physicalUp = co_await hasPhysicalNetworkUp();
    if (!self || !sameRunningSession(generation)) co_return;
    if (physicalUp) {
      run->physicalLossCount = 0;
      co_return;
    }
    ++run->physicalLossCount;
    // Without a network the tunnel could not have answered, so earlier tunnel failures no longer
    // count as evidence.
    run->tunnelFailureCount = 0;
    AppLogger::log(
        QString::fromUtf8(kPhysicalLossLine).arg(run->physicalLossCount).arg(kPhysicalLossLimit));
    if (run->physicalLossCount >= kPhysicalLossLimit) {
      run->physicalLossCount = 0;
      QCoro::Task<void> stop = stopBecauseInternetLost();
      co_await std::move(stop);
    }
    co_return;
  }

  run->physicalLossCount = 0;
  const bool revoked = co_await _enforceRunningVpnAccessPolicy();
  if (!self || revoked || !sameRunningSession(generation)) co_return;

  const std::optional<Clock::Monotonic> grace = host_.startGraceUntil();
  // The grace defers the tunnel check alone: the network and the access right have had their turn
  // by now, and the failure count stays as it is.
  if (grace && clock_->monotonicNow() < *grace) {
    AppLogger::log(QString::fromUtf8(kGraceLine));
    co_return;
  }
  if (host_.startInProgress() || host_._isPreparingOrConnecting()) {
    run->tunnelFailureCount = 0;
    co_return;
  }

  // After one failure the next check probes directly; otherwise a quiet tunnel outside its probe
  // window would pass as healthy and wipe the count.
  const bool suspicious = run->tunnelFailureCount > 0;
  const bool healthy = co_await checkVpnTunnelPreferPassive(suspicious);
  if (!self) co_return;
  if (!sameRunningSession(generation) || host_._isPreparingOrConnecting()) {
    run->tunnelFailureCount = 0;
    co_return;
  }
  if (healthy) {
    if (run->tunnelFailureCount != 0) AppLogger::log(QString::fromUtf8(kRecoveredLine));
    run->tunnelFailureCount = 0;
    co_return;
  }
  ++run->tunnelFailureCount;
  AppLogger::log(
      QString::fromUtf8(kTunnelFailedLine).arg(run->tunnelFailureCount).arg(kTunnelFailureLimit));
  if (run->tunnelFailureCount < kTunnelFailureLimit) co_return;

  AppLogger::log(QString::fromUtf8(kThresholdLine));
  const bool dead = co_await _confirmVpnTunnelDeadAfterProbeFailure();
  if (!self || !sameRunningSession(generation)) co_return;
  if (!dead) {
    run->tunnelFailureCount = 0;
    co_return;
  }
  // The confirmation can take several seconds, in which the network itself may have gone. This
  // look keeps a server from being marked bad for a loss on this side.
  physicalUp = co_await hasPhysicalNetworkUp();
  if (!self || !sameRunningSession(generation)) co_return;
  run->tunnelFailureCount = 0;
  if (!physicalUp) {
    QCoro::Task<void> stop = stopBecauseInternetLost();
    co_await std::move(stop);
    co_return;
  }
  QCoro::Task<void> stop = stopBecauseTunnelDead(generation);
  co_await std::move(stop);
}

// Reads traffic before it spends an active probe. More than 128 incoming bytes pass at once; more
// than 512 outgoing bytes without such an answer are probed at once; a quiet tunnel passes until
// the probe window is due. For example, 100 bytes in and 600 out lead to a probe, while 100 in and
// 300 out pass before that time. A failed sample is treated like a quiet tunnel. With earlier
// failures the sample is skipped and the probe decides.
QCoro::Task<bool> InternetWatchdog::checkVpnTunnelPreferPassive(bool suspicious) {
  const QPointer<InternetWatchdog> self(this);
  if (!suspicious) {
    const std::optional<TrafficDelta> delta = co_await _sampleVpnTrafficDelta(kTrafficObservation);
    if (!self) co_return false;
    // Incoming bytes prove that the far side answers; outgoing bytes alone do not.
    if (delta && delta->downloadBytes > kDownloadProgressBytes) co_return true;
    if (delta && delta->uploadBytes > kUploadProgressBytes) {
      _scheduleNextActiveProbeWindow();
    } else if (!_shouldRunActiveProbeNow()) {
      co_return true;
    }
  }
  const bool passed = co_await probeTunnel();
  co_return passed;
}

QCoro::Task<bool> InternetWatchdog::probeTunnel() {
  const std::shared_ptr<VpnServer> server = host_.currentServer();
  const QString serverHost = server ? server->host : QString();
  QCoro::Task<bool> probe = host_.checkWindowsTunnelWatchdog(serverHost);
  const bool passed = co_await std::move(probe);
  co_return passed;
}

void InternetWatchdog::_scheduleNextActiveProbeWindow() {
  // bounded() excludes its limit, hence the + 1: the random part is 0 to 30 s and the next probe
  // falls due after 45 to 75 s.
  const std::chrono::seconds random{probeRandom_.bounded(kProbeWindowRandomSeconds + 1)};
  nextActiveProbeAt_ = clock_->monotonicNow() + kProbeWindowBase + random;
}

// Asking has an effect: a true answer also sets the next window, so the caller is expected to
// probe then. With no window set the answer is true.
bool InternetWatchdog::_shouldRunActiveProbeNow() {
  if (nextActiveProbeAt_ && clock_->monotonicNow() < *nextActiveProbeAt_) return false;
  _scheduleNextActiveProbeWindow();
  return true;
}

// Two reads of the counters, the observation time apart, give the growth between them. None means
// that a read failed or the object went during a wait, not that nothing flowed.
QCoro::Task<std::optional<InternetWatchdog::TrafficDelta>> InternetWatchdog::_sampleVpnTrafficDelta(
    std::chrono::milliseconds observation) {
  const QPointer<InternetWatchdog> self(this);
  const std::optional<V2RayChannel::TrafficStats> before = co_await host_._readVpnTrafficStats();
  if (!self) co_return std::nullopt;
  // A failed read is no sample: taken as zero, the next good read would look like traffic.
  if (!before) {
    AppLogger::log(QString::fromUtf8(kTrafficFailedLine) + QString::fromUtf8(kTrafficReadFailed));
    co_return std::nullopt;
  }
  co_await preciseWait(scale_(observation));
  if (!self) co_return std::nullopt;
  const std::optional<V2RayChannel::TrafficStats> after = co_await host_._readVpnTrafficStats();
  if (!self) co_return std::nullopt;
  if (!after) {
    AppLogger::log(QString::fromUtf8(kTrafficFailedLine) + QString::fromUtf8(kTrafficReadFailed));
    co_return std::nullopt;
  }
  // Counters that restarted between the reads can give a negative difference, which passes neither
  // progress limit.
  const TrafficDelta delta{after->downloadBytes - before->downloadBytes,
                           after->uploadBytes - before->uploadBytes};
  AppLogger::log(
      QString::fromUtf8(kTrafficProgressLine).arg(delta.downloadBytes).arg(delta.uploadBytes));
  co_return delta;
}

QCoro::Task<bool> InternetWatchdog::_hasRecentVpnTrafficProgress(
    std::chrono::milliseconds observation) {
  const std::optional<TrafficDelta> delta = co_await _sampleVpnTrafficDelta(observation);
  // A failed sample gives false here, so during the confirmation unreadable counters do not keep
  // the VPN alive.
  co_return delta && delta->downloadBytes > kDownloadProgressBytes;
}

// Looks for signs that the tunnel still lives and answers true when it finds none: no incoming
// traffic for 2 s, a failed probe after another 2 s, and no incoming traffic for 3 s more. With
// readable counters that is at least 7 s before scaling. An engine that is not running is proof
// enough by itself. If the object goes meanwhile the answer is false, and the caller ends on its
// own guard.
QCoro::Task<bool> InternetWatchdog::_confirmVpnTunnelDeadAfterProbeFailure() {
  const QPointer<InternetWatchdog> self(this);
  const bool running = co_await host_._readVpnRunning();
  if (!self) co_return false;
  if (!running) {
    AppLogger::log(QString::fromUtf8(kNotRunningLine));
    co_return true;
  }
  const bool incoming = co_await _hasRecentVpnTrafficProgress(kTrafficObservation);
  if (!self) co_return false;
  if (incoming) {
    AppLogger::log(QString::fromUtf8(kIncomingTrafficLine));
    co_return false;
  }
  co_await preciseWait(scale_(kConfirmProbeDelay));
  if (!self) co_return false;
  const bool passed = co_await probeTunnel();
  if (!self) co_return false;
  if (passed) {
    AppLogger::log(QString::fromUtf8(kSecondProbeLine));
    co_return false;
  }
  const bool recovered = co_await _hasRecentVpnTrafficProgress(kConfirmLongObservation);
  if (!self) co_return false;
  if (recovered) {
    AppLogger::log(QString::fromUtf8(kTrafficRecoveredLine));
    co_return false;
  }
  co_return true;
}

// True means that access was denied and the stop has ended, so the caller must not go on with its
// check. Skipped checks, a permission, a changed session and errors give false.
QCoro::Task<bool> InternetWatchdog::_enforceRunningVpnAccessPolicy() {
  const std::shared_ptr<VpnServer> current = host_.currentServer();
  const Clock::Monotonic now = clock_->monotonicNow();
  if (!host_._isConnectedOrRunning() || host_.tempSessionActive() || !current ||
      accessCheckInProgress_ ||
      (lastAccessCheckAt_ && now - *lastAccessCheckAt_ < kAccessCheckInterval)) {
    co_return false;
  }
  const QPointer<InternetWatchdog> self(this);
  // The answer applies only to the session it was asked for.
  const std::uint64_t generation = host_.sessionGeneration();
  // A stop of the watchdog clears the flag and a later run may set it again: only this check's
  // own end clears it afterwards.
  const std::uint64_t check = ++accessCheckSerial_;
  const auto endCheck = [this, check] {
    if (accessCheckSerial_ == check) accessCheckInProgress_ = false;
  };
  // Set before the request, so the interval runs from its start: a request that takes 10 s is
  // followed by the next check 50 s after its end at the earliest.
  lastAccessCheckAt_ = now;
  accessCheckInProgress_ = true;
  const VpnServer server = *current;
  try {
    const Json reply = co_await _fetchRunningAccess(server, generation);
    if (!self) co_return false;
    if (!sameRunningSession(generation)) {
      endCheck();
      co_return false;
    }
    const AccessStatus status = AccessStatus::fromJson(reply);
    if (status.canStart) {
      endCheck();
      co_return false;
    }
    const QString reason = status.reason.value_or(QString::fromUtf8(kUnknownReason));
    const QString message = status.message.value_or(QString::fromUtf8(kDefaultRevokedMessage));
    AppLogger::log(
        QString::fromUtf8(kRevokedLine).arg(QString::number(server.id), reason, message));
    // The watchdog ends with this stop: no automatic reconnection follows a denial.
    QCoro::Task<void> stop = host_.stopVpn(false, false);
    // The stop has taken its session by now (it runs up to its first wait at once).
    const std::uint64_t stopSession = host_.sessionGeneration();
    co_await std::move(stop);
    if (!self) co_return true;
    // A start made while the tunnel was being stopped keeps its own state.
    if (host_.sessionGeneration() == stopSession) host_._setErrorState(message);
    endCheck();
    co_return true;
  } catch (...) {
    // The tunnel keeps running; the next check comes no sooner than the interval.
    if (self) {
      host_._logError(QString::fromUtf8(kAccessPolicyOperation), std::current_exception(),
                      std::nullopt);
      endCheck();
    }
  }
  co_return false;
}

// Repeats the request once after a time-out; other errors go straight to the caller, and so does
// the second time-out. With 5 s for each try the limits add up to 10 s before scaling.
QCoro::Task<Json> InternetWatchdog::_fetchRunningAccess(VpnServer server,
                                                        std::uint64_t generation) {
  const QPointer<InternetWatchdog> self(this);
  const std::chrono::milliseconds limit = accessLimitScale_(kRunningAccessLimit);
  for (int attempt = 1;; ++attempt) {
    QCoro::Task<Json> fetch = host_._fetchAuthoritativeVpnAccess(server);
    try {
      Json reply = co_await withTimeout(std::move(fetch), limit);
      co_return reply;
    } catch (const TimeoutError&) {
      // A later session has no use for the answer; the caller sees it gone.
      if (!self || attempt >= kRunningAccessAttempts || !sameRunningSession(generation)) throw;
    }
  }
}

QCoro::Task<void> InternetWatchdog::stopBecauseInternetLost() {
  if (!host_._isConnectedOrRunning()) co_return;
  const QPointer<InternetWatchdog> self(this);
  AppLogger::log(QString::fromUtf8(kInternetLostLine));
  autoReconnectWanted_ = true;
  host_._setStartGraceUntil(std::nullopt);
  QCoro::Task<void> stop = host_.stopVpn(true, false);
  // Read between the call and the wait. Read before the call, it would still be the old session's,
  // and the comparison below would take the stop itself for a new start.
  const std::uint64_t stopSession = host_.sessionGeneration();
  co_await std::move(stop);
  // A start made while the tunnel was being stopped keeps its own state.
  if (!self || host_.sessionGeneration() != stopSession) co_return;
  host_._resetRunningSession();
  host_._setReconnectRequired(std::nullopt);
}

// Ends the session after a confirmed tunnel failure. Of the watchdog's stops this is the one that
// marks the server bad; a lost network or a missing engine does not count against the server.
QCoro::Task<void> InternetWatchdog::stopBecauseTunnelDead(std::uint64_t generation) {
  const QPointer<InternetWatchdog> self(this);
  const QString engineError = co_await host_._readXrayLastError();
  // The read can take seconds: a stop, cancel or start meanwhile keeps its own outcome.
  if (!self || !sameRunningSession(generation)) co_return;
  autoReconnectWanted_ = true;
  host_._setStartGraceUntil(std::nullopt);

  const std::shared_ptr<VpnServer> server = host_.currentServer();
  const QString id = server ? QString::number(server->id) : QString();
  const QString serverHost = server ? server->host : QString();
  const std::optional<std::chrono::milliseconds> elapsed = host_.startTime().elapsed();
  const QString connectedFor =
      elapsed ? QString::number(std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count())
              : QStringLiteral("?");
  const QString report = QStringLiteral("server=") + id + QStringLiteral(" host=") + serverHost +
                         QStringLiteral(" connectedFor=") + connectedFor +
                         QStringLiteral("s xray=\"") + engineError.right(kXrayErrorTail) +
                         QLatin1Char('"');
  if (server) {
    host_._markServerBad(server->id);
    AppLogger::log(QString::fromUtf8(kCooldownLine).arg(id, serverHost));
  }
  QCoro::Task<void> stop = host_.stopVpn(true, false);
  const std::uint64_t stopSession = host_.sessionGeneration();
  co_await std::move(stop);
  if (!self) co_return;
  // The report goes out even when a new start has taken over, because the failure it describes did
  // happen; the state set below depends on the session.
  host_._reportError(QString::fromUtf8(kDeadTunnelReport), report);
  // A start made while the tunnel was being stopped keeps its own state.
  if (host_.sessionGeneration() == stopSession)
    host_._setReconnectRequired(QString::fromUtf8(kTunnelLostError));
}

// Besides the wish itself this requires the same run, the same session generation and the flag
// that Busy set. stopInternetWatchdog() and resetAutoReconnect() clear that flag, which is how
// they call off a reconnection in its wait.
bool InternetWatchdog::reconnectStillWanted(const std::shared_ptr<Run>& run,
                                            std::uint64_t generation) const {
  return run_ == run && autoReconnectWanted_ && autoReconnectInProgress_ &&
         host_.sessionGeneration() == generation && !host_._isConnectedOrRunning() &&
         !host_.startInProgress();
}

// Starts the VPN again after a stop by the watchdog, once the internet is back. Busy sets both
// flags meanwhile, which refuses a check or a second reconnection beside this one. The conditions
// are tested again after the waits before the start, and the first that no longer holds ends the
// attempt.
QCoro::Task<void> InternetWatchdog::tryAutoReconnectIfNeeded(std::shared_ptr<Run> run) {
  if (watchdogCheckInProgress_ || autoReconnectInProgress_ || !autoReconnectWanted_ ||
      host_._isConnectedOrRunning() || !host_.currentServer()) {
    co_return;
  }
  const QPointer<InternetWatchdog> self(this);
  const std::uint64_t generation = host_.sessionGeneration();
  const Busy busy(*this, true);

  bool internet = co_await canStartAfterInternetReturned();
  if (!self || !reconnectStillWanted(run, generation)) co_return;
  // Waiting for the internet costs no attempt; the wish stays and a later tick asks again.
  if (!internet) {
    AppLogger::log(QString::fromUtf8(kWaitingLine));
    co_return;
  }
  if (autoReconnectAttempts_ >= kMaxAutoReconnectAttempts) {
    // No further automatic attempt until the watchdog stops the tunnel again: the user is told
    // to connect.
    autoReconnectWanted_ = false;
    host_._setErrorState(QString::fromUtf8(kReconnectGaveUp));
    co_return;
  }
  // Counted before the wait, so an attempt given up during it also uses up one of the allowed
  // number.
  ++autoReconnectAttempts_;
  const std::shared_ptr<VpnServer> server = host_.currentServer();
  host_._setCurrentUser(run->user);
  AppLogger::log(QString::fromUtf8(kReconnectLine) + QString::number(autoReconnectAttempts_));

  co_await preciseWait(scale_(kAutoReconnectWait));
  // A user's stop, cancel or start during the wait, or another run, decides instead.
  if (!self || !reconnectStillWanted(run, generation)) co_return;
  // The internet may have gone again during the wait, and a start without it would fail for no
  // fault of the server.
  internet = co_await canStartAfterInternetReturned();
  if (!self || !internet || !reconnectStillWanted(run, generation)) co_return;

  const std::optional<User> user = run->user;
  QCoro::Task<void> start = host_.startVpn(user, server);
  co_await std::move(start);
  if (!self) co_return;
  // The host's state decides, as startVpn() returns no result. If the VPN is not running, the wish
  // and the count stay, and a later tick makes the next attempt until the limit is reached.
  if (host_._isConnectedOrRunning()) {
    autoReconnectWanted_ = false;
    autoReconnectAttempts_ = 0;
    run->physicalLossCount = 0;
    run->tunnelFailureCount = 0;
  }
}

// A physical network that is down answers the question at once. One that is up is not enough,
// because an adapter can be connected without reaching the internet, so the host's own test
// follows.
QCoro::Task<bool> InternetWatchdog::canStartAfterInternetReturned() {
  const QPointer<InternetWatchdog> self(this);
  const bool physicalUp = co_await hasPhysicalNetworkUp();
  if (!self || !physicalUp) co_return false;
  QCoro::Task<bool> direct = host_.hasRealInternet(false);
  const bool internet = co_await std::move(direct);
  co_return internet;
}

QCoro::Task<bool> InternetWatchdog::hasPhysicalNetworkUp() {
  // A copy: the check may outlive this object.
  const PhysicalNetworkUp check = physicalNetworkUp_;
  QCoro::Task<bool> task = check();
  const bool up = co_await std::move(task);
  co_return up;
}

}  // namespace tovi::app
