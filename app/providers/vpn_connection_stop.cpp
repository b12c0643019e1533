/*
 * Both ways of ending a connection run as coroutines that take a new session number, show the
 * disconnecting state, await the native stop and then release what the session held. Other work
 * can run during each wait, so a resumed coroutine first checks that its object still lives and
 * then that its session number is still current, and leaves the holder's state alone otherwise.
 * The view state is settled last, as idle or error.
 */
#include "providers/vpn_connection_stop.h"

#include <QElapsedTimer>

#include <chrono>
#include <exception>

#include "providers/vpn_connection_start.h"
#include "providers/vpn_provider.h"
#include "utils/app_logger.h"
#include "utils/precise_wait.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCancelWait = 8s;
constexpr std::chrono::milliseconds kCancelPoll = 50ms;

constexpr char kStillClosing[] =
    "The previous connection is still closing. Please wait a moment and try again.";
constexpr char kStopOperation[] = "stopVpn";

}  // namespace

VpnConnectionStop::VpnConnectionStop(VpnProvider& holder, VpnConnectionStart& start,
                                     TimeScale scale)
    : holder_(holder), start_(start), scale_(scale) {}

QCoro::Task<void> VpnConnectionStop::stopVpn(bool keepInternetWatchdog, bool userRequested) {
  VpnProvider& holder = holder_;
  // A cancel shows this state too, so a stop requested while one is running also returns here.
  if (holder.viewState() == VpnViewState::disconnecting) co_return;

  const std::uint64_t session = holder._advanceSessionGeneration();
  holder._setError(std::nullopt);
  if (holder.startInProgress()) holder._setCancelRequested(true);
  // No automatic reconnection follows a user's stop.
  if (userRequested) holder.internetWatchdog().resetAutoReconnect();
  holder._setState(VpnViewState::disconnecting);
  AppLogger::log(QStringLiteral("stopVpn fired"));

  // The weak pointer is a local of the coroutine, so it can be tested after a wait without reading
  // a member of an object that may be gone.
  const std::weak_ptr<const bool> alive = alive_;
  // Held here: the stop may outlive the holder.
  const std::shared_ptr<V2RayChannel> channel = holder.channel();
  const bool shared = holder.currentServer() && !holder.currentServer()->host.isEmpty();
  // C++ forbids co_await inside a catch handler, so the failure is kept here and dealt with after
  // the handler ends.
  std::exception_ptr failure;
  try {
    if (shared) {
      co_await channel->safeStopWindows();
    } else {
      co_await channel->stopNoAnVPN();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // A start made while the native stop ran (the stopped start ended idle and let it in) owns
  // the holder now: this stop's tail would end its watchdog, saved state and usage session.
  if (!_sameSession(session)) {
    // A stop that was overtaken only logs its failure: the caller sees a normal end, and the later
    // session's state stays untouched.
    if (failure) holder._logError(QString::fromLatin1(kStopOperation), failure);
    co_return;
  }
  if (!failure) {
    // An exception from the release takes the same error path as a failed native stop, so idle is
    // shown only once the release has gone through.
    try {
      _releaseSession(!keepInternetWatchdog);
      holder._setState(VpnViewState::idle);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  holder._logError(QString::fromLatin1(kStopOperation), failure);
  const QString message = co_await holder._friendlyErrorMessage(failure);
  // Building the message was another wait, so both checks are repeated; the caller gets the
  // failure whatever they say.
  if (!alive.expired() && _sameSession(session)) holder._setState(VpnViewState::error, message);
  std::rethrow_exception(failure);
}

QCoro::Task<void> VpnConnectionStop::cancelConnection() {
  VpnProvider& holder = holder_;
  const VpnViewState state = holder.viewState();
  if (!holder.startInProgress() && state != VpnViewState::preparing &&
      state != VpnViewState::connecting) {
    co_return;
  }
  // A repeated cancel, or one that follows a stopVpn which already flagged the running start, ends
  // here.
  if (holder.cancelRequested()) co_return;

  const std::uint64_t session = holder._advanceSessionGeneration();
  holder._setCancelRequested(true);
  holder.internetWatchdog().resetAutoReconnect();
  holder._setState(VpnViewState::disconnecting);
  AppLogger::log(QStringLiteral("VpnProvider.cancelConnection requested by user"));

  const std::weak_ptr<const bool> alive = alive_;
  const QString host = holder.currentServer() ? holder.currentServer()->host : QString();
  co_await start_._stopNativeAfterCancelledStart(host);
  if (alive.expired()) co_return;
  // The cancelled start ends idle on its own and may let a new start in before this stop
  // returns: that start's session is not this cancel's to release.
  if (!_sameSession(session)) co_return;
  // Unlike stopVpn, a cancel has no option to keep the watchdog.
  _releaseSession(true);

  // The 8 s count begins only now, so time spent in the native stop doesn't shorten it.
  const bool ended = co_await _waitForCancelledStartToFinish(session);
  if (alive.expired() || !_sameSession(session)) co_return;
  if (ended) {
    holder._setState(VpnViewState::idle);
    co_return;
  }
  AppLogger::log(
      QStringLiteral("VpnProvider.cancelConnection: previous start did not finish "
                     "within ") +
      QString::number(std::chrono::duration_cast<std::chrono::seconds>(kCancelWait).count()) +
      QLatin1Char('s'));
  holder._setState(VpnViewState::error, QString::fromUtf8(kStillClosing));
}

QCoro::Task<bool> VpnConnectionStop::_waitForCancelledStartToFinish() {
  // The session is read at the moment of the call, so one that begins later ends this wait as
  // well.
  return _waitForCancelledStartToFinish(holder_.sessionGeneration());
}

QCoro::Task<bool> VpnConnectionStop::_waitForCancelledStartToFinish(std::uint64_t session) {
  const std::weak_ptr<const bool> alive = alive_;
  const std::chrono::milliseconds limit = scale_(kCancelWait);
  const std::chrono::milliseconds poll = scale_(kCancelPoll);
  QElapsedTimer waited;
  waited.start();
  // A start in progress under a later session is not the cancelled one.
  while (holder_.startInProgress() && _sameSession(session) && waited.elapsed() < limit.count()) {
    co_await preciseWait(poll);
    // This must come before the loop condition, which reads the holder again.
    if (alive.expired()) co_return false;
  }
  // The flag is read afresh, so a start that ends during the last pause still counts as ended.
  // False can also mean that a later session has a start running, which is why the cancel checks
  // its session before using the result.
  co_return !holder_.startInProgress();
}

bool VpnConnectionStop::_sameSession(std::uint64_t session) const {
  // If a stop took session 7 and a later start moved the counter to 8, the stop finds 7 != 8 and
  // gives way.
  return holder_.sessionGeneration() == session;
}

// Call this only after the native stop and a passed session check, since it clears whatever
// session the holder has now. Callers set the final view state afterwards.
void VpnConnectionStop::_releaseSession(bool endWatchdog) {
  VpnProvider& holder = holder_;
  holder.apiService()->resetHttpConnections();
  holder._resetRunningSession();
  if (endWatchdog) holder.stopInternetWatchdog();
  holder._clearState();
  holder._endUsageSession();
}

}  // namespace tovi::app
