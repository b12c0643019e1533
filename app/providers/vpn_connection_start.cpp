/*
 * Runs one connection start from the first guard to the final state. startVpn refreshes the server
 * while the internet check is under way, then waits a bounded time for the plan, which checks
 * access, finds the client id and tries the profiles in order until a tunnel carries its probe. A
 * shared Run record carries results between these steps, and one ending turns it into the holder's
 * state. Since the holder can vanish, be cancelled or move to a later start during a wait, the
 * steps test for this before they go on.
 */
#include "providers/vpn_connection_start.h"

#include <QElapsedTimer>

#include <utility>
#include <vector>

#include "exceptions/timeout_error.h"
#include "providers/vpn_provider.h"
#include "services/vpn_channel_error_mapper.h"
#include "services/vpn_channel_exception.h"
#include "services/xray_client_config.h"
#include "utils/app_logger.h"
#include "utils/precise_wait.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using Code = VpnChannelErrorCode;

// Bounds the plan alone; the stale-session stop and the server refresh before it are not counted.
constexpr std::chrono::milliseconds kSafetyNet = 360s;
constexpr std::chrono::milliseconds kBeforePlan = 5ms;
constexpr std::chrono::milliseconds kAfterConnecting = 100ms;
constexpr std::chrono::milliseconds kBeforeNativeStart = 1ms;
constexpr std::chrono::milliseconds kAfterFailedAttempt = 100ms;
constexpr std::chrono::milliseconds kAfterTimedOutAttempt = 250ms;
constexpr std::chrono::milliseconds kRunningPollInterval = 300ms;
constexpr std::chrono::milliseconds kStartGrace = 8s;
// How soon a wait on the backend or the internet check notices a cancel.
constexpr std::chrono::milliseconds kCancelLook = 50ms;
// A hidden or minimised window draws no frame.
constexpr std::chrono::milliseconds kFrameWaitLimit = 250ms;
// With 300 ms between polls, 25 polls give the engine about 7.5 s at normal scale, plus the time
// the channel calls take.
constexpr int kRunningPolls = 25;
constexpr int kAdapterUnavailableExitCode = 3;
// Only worded into the log line about the adapter; the plan ends at the first such failure
// whatever this number is.
constexpr int kBoundedLocalFailures = 1;
// Taken from the right end, so a longer engine text keeps its last 300 characters.
constexpr qsizetype kXrayErrorLimit = 300;

// The device registration's keys and the statuses that are not usable.
constexpr char kRegistrationStatusKey[] = "device_registration_status";
constexpr char kPartialStatus[] = "partial";
constexpr char kNotDoneStatus[] = "not_done";

constexpr char kConnectFailedReport[] = "vpn_connect_failed";
constexpr char kStartExceptionReport[] = "vpn_start_exception";

constexpr char kAccountNotReady[] = "The VPN account is not ready. Please try again.";
constexpr char kNoClientIdTechnical[] = "No active VPN client UUID found.";
constexpr char kAdapterNotCreated[] =
    "The Windows VPN adapter could not be created. Please retry the connection.";
constexpr char kConnectProblem[] = "There was a problem connecting to the selected server.";
constexpr char kConnectTimedOut[] = "The VPN could not connect in time. Please try again.";
// Goes into the report only, when no attempt left a message; the user is shown the general connect
// problem instead.
constexpr char kNoProfileConnected[] = "no profile connected";
constexpr char kConnectWhenOnline[] =
    "No internet connection. Please connect again when you are online.";

constexpr char kXrayRealityFailed[] = "The VPN server security verification failed.";
constexpr char kXrayRefused[] = "The VPN server refused the connection.";
constexpr char kXrayTimedOut[] = "The VPN server did not respond in time.";
constexpr char kXrayRejected[] = "The VPN account was rejected by the server.";
constexpr char kXrayUnreachable[] = "The VPN could not reach the selected server.";
constexpr char kXrayTunnelFailed[] =
    "The VPN engine started, but the secure tunnel could not connect.";

// Log operations.
constexpr char kStartOperation[] = "startVpn";
constexpr char kCleanupOperation[] = "startVpn.cleanup";
constexpr char kCancelledStopOperation[] = "_stopNativeAfterCancelledStart";
constexpr char kBootstrapOperation[] = "resolveActiveVpnUuid.deviceBootstrap";

QString Flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

void Log(const QString& line) {
  AppLogger::log(line);
}

void LogFailure(const QString& operation, std::exception_ptr failure) {
  Log(QStringLiteral("VpnProvider.") + operation + QStringLiteral(" failed: ") +
      VpnChannelErrorMapper::textOf(failure));
}

// Rethrows the stored exception to learn its type. A null pointer and any other kind of exception
// both give no value, so callers need no test of their own.
std::optional<VpnChannelException> ChannelFailure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const VpnChannelException& channelFailure) {
    return channelFailure;
  } catch (...) {
  }
  return std::nullopt;
}

// The code's name alone, as reports write it.
QString CodeName(Code code) {
  // Takes the part after the first dot: "a.b" gives "b", and a text without a dot gives an empty
  // string.
  return toString(code).section(QLatin1Char('.'), 1);
}

// The error's text, with the code and the technical text of a channel failure.
QString FailureText(std::exception_ptr failure) {
  QString text = VpnChannelErrorMapper::textOf(failure);
  if (const std::optional<VpnChannelException> channelFailure = ChannelFailure(failure)) {
    text += QStringLiteral(" native_code=") + CodeName(channelFailure->code()) +
            QStringLiteral(" native=\"") + channelFailure->technical().value_or(QString()) +
            QLatin1Char('"');
  }
  return text;
}

QString FragmentText(const QString& fragment) {
  return fragment.isEmpty() ? QStringLiteral("off") : fragment;
}

QString TransportText(const QString& transport) {
  return transport.isEmpty() ? QString::fromLatin1(kRawTransport) : transport;
}

QString AttemptPrefix(int attempt, const WindowsProfile& profile) {
  return QLatin1Char('#') + QString::number(attempt) + QStringLiteral(" server=") +
         QString::number(profile.server->id) + QStringLiteral(" transport=") +
         TransportText(profile.transport) + QStringLiteral(" fragment=") +
         FragmentText(profile.fragment);
}

QString ServerFields(const VpnServer& server) {
  return QStringLiteral(" server=") + QString::number(server.id) + QStringLiteral(", host=") +
         server.host;
}

// Holds the source itself: the wait may outlive the start.
QCoro::Task<bool> FrameOf(VpnConnectionStart::FrameDrawn frameDrawn) {
  co_await frameDrawn();
  co_return true;
}

}  // namespace

// The record of one start, shared by the coroutines that work on it. It is held by shared_ptr
// because startVpn stops waiting at the safety net while the plan may still be running and writing
// to it.
struct VpnConnectionStart::Run {
  // The session counter at the start of this run; a run that no longer holds the current one must
  // leave the holder's state alone.
  std::uint64_t generation = 0;
  std::optional<User> user;
  std::shared_ptr<VpnServer> server;
  bool accessVerified = false;
  VpnStartAccessCheck::PendingAccess pendingAccess;
  std::shared_ptr<Flight<bool>> internet;
  // What the plan walk leaves.
  QStringList attemptLines;
  // The user's text for the outcome. A later attempt overwrites it, so the last failure is the one
  // shown.
  std::optional<QString> message;
  // Keeps the refusal out of the error reports; the user still gets its message.
  bool permissionDenied = false;
  // A check before the plan ended the run and set the holder's state itself.
  bool endedBeforePlan = false;
  bool connected = false;
  int attempt = 0;
  // Stays 0 until the plan is made, so a failure before that, such as a missing client id, is
  // logged as attempt=0/0.
  int planSize = 0;
};

VpnConnectionStart::VpnConnectionStart(VpnProvider& holder, Parts parts)
    : holder_(holder), parts_(std::move(parts)) {}

// True for a cancel of the present start and for a run whose generation has been overtaken. It
// reads the holder, so a caller coming back from a wait must test the alive token first.
bool VpnConnectionStart::_cancelled(std::uint64_t generation) const {
  return holder_.cancelRequested() || !_current(generation);
}

// Ends with the outcome in the holder's state rather than in a return value: failures of the
// refresh and of the plan are caught here or further down. A call that the guards turn away
// changes nothing.
QCoro::Task<void> VpnConnectionStart::startVpn(std::optional<User> user,
                                               std::shared_ptr<VpnServer> server,
                                               bool bypassAccessCheckForPlanRecovery) {
  VpnProvider& holder = holder_;
  // The guards stand before the counter moves. An ignored call must not advance it, or the running
  // session would look overtaken to whatever is bound to its number.
  if (holder.startInProgress()) {
    Log(QStringLiteral("startVpn ignored: another start is already in progress"));
    co_return;
  }
  if (holder.isVpnRunning() || holder.viewState() == VpnViewState::connected) {
    Log(QStringLiteral("startVpn ignored: VPN is already running"));
    co_return;
  }
  if (holder.isBusy()) {
    Log(QStringLiteral("startVpn ignored: provider is busy with state ") +
        VpnProvider::toString(holder.viewState()));
    co_return;
  }
  if (!server) {
    Log(QStringLiteral("startVpn ignored: no server given"));
    co_return;
  }

  // A weak token for this object's life. After a wait the members may be gone, so the local token
  // is tested before holder or any member is touched.
  const std::weak_ptr<const bool> alive = alive_;
  auto run = std::make_shared<Run>();
  // Clearing the cancel flag alone would revive an earlier cancelled plan that is still waiting.
  // The new counter value keeps that plan overtaken, so the two steps belong together.
  run->generation = holder._advanceSessionGeneration();
  latestGeneration_ = run->generation;
  holder._setCancelRequested(false);
  holder._setStartInProgress(true);
  QElapsedTimer stopwatch;
  stopwatch.start();
  holder._setState(VpnViewState::preparing);

  if (holder.sessionStore().savedRunning()) {
    // A run of the application ended while connected, and its service may have died with the
    // routes and the tunnel DNS still set. The stop starts a stopped service, whose start-up
    // removes them, before the internet check could be fooled by them.
    const std::shared_ptr<V2RayChannel> channel = holder.channel();
    try {
      co_await channel->safeStopWindows();
    } catch (...) {
      LogFailure(QStringLiteral("startVpn.staleSession"), std::current_exception());
    }
    if (alive.expired()) co_return;
    // Reached after a failed stop too: that failure is only logged, and the start goes on.
    holder._clearState();
  }

  run->user = std::move(user);
  // Started here without waiting and read later by ensureInternetAvailableBeforeStart, so it runs
  // alongside the server refresh instead of adding its time to it.
  run->internet = Flight<bool>::start(holder.internetCheck().hasRealInternet(true));
  VpnStartAccessCheck::StartAccess access =
      holder.startAccessCheck()._beginStartAccessCheck(*server, bypassAccessCheckForPlanRecovery);
  run->accessVerified = access.verified;
  run->pendingAccess = std::move(access.pending);

  // Begins as the server given, so a cancelled or failed refresh falls back to it; a refresh that
  // returns null is replaced by it below.
  std::shared_ptr<VpnServer> refreshed = server;
  try {
    // A cancel does not wait for the backend: the refresh runs on to its end unread.
    const auto refresh =
        Flight<std::shared_ptr<VpnServer>>::start(holder._refreshServerForConnection(server));
    const bool done = co_await _untilDoneOrCancelled(refresh, run->generation);
    if (alive.expired()) co_return;
    if (done) refreshed = co_await refresh->result();
  } catch (...) {
    LogFailure(QStringLiteral("_refreshServerForConnection"), std::current_exception());
  }
  if (alive.expired()) co_return;
  if (!refreshed) refreshed = server;
  run->server = refreshed;
  const std::shared_ptr<V2RayChannel> channel = holder.channel();
  channel->recordWindowsConnectionTiming(QStringLiteral("stage=server_refresh elapsedMs=") +
                                         QString::number(stopwatch.elapsed()));

  // A cancel during the refresh skips the plan altogether, and the code below still closes the
  // start and sets the idle state.
  if (!_cancelled(run->generation)) {
    // Run as a flight so that giving up the wait at the limit leaves the plan alive to wind itself
    // down.
    const std::shared_ptr<Flight<bool>> plan = Flight<bool>::start(_startVpnInternal(run));
    const std::chrono::milliseconds limit = parts_.scale(kSafetyNet);
    try {
      const bool ended = co_await plan->result(limit);
      (void)ended;
    } catch (const TimeoutError&) {
      if (alive.expired()) co_return;
      // The plan gives up at its next test; it never touches a later start (the counter).
      holder._setCancelRequested(true);
      Log(QStringLiteral("startVpn: hard safety-net timeout hit after ") +
          QString::number(kSafetyNet.count() / 1000) +
          QStringLiteral("s; cancelling in-flight connection plan"));
    } catch (...) {
      // The run reports its own failures.
    }
    if (alive.expired()) co_return;
  }

  // Read after the plan, so it covers both the user's cancel and the one set by the safety net. A
  // start that runs out of time therefore also ends idle.
  const bool cancelled = holder.cancelRequested();
  channel->recordWindowsConnectionTiming(
      QStringLiteral("stage=complete durationMs=") + QString::number(stopwatch.elapsed()) +
      QStringLiteral(" state=") + VpnProvider::viewStateName(holder.viewState()) +
      QStringLiteral(" cancelled=") + Flag(cancelled));
  // Lowered before the idle state is set below, because startVpn turns calls away while this flag
  // is up.
  holder._setStartInProgress(false);
  // A disconnecting state belongs to a stop that is still at work and sets its own end, so it is
  // left alone.
  if (cancelled && holder.viewState() != VpnViewState::idle &&
      holder.viewState() != VpnViewState::disconnecting) {
    holder._resetRunningSession();
    // The cancel's "still closing" was about this start, which has closed now.
    if (holder.viewState() == VpnViewState::error) holder._setError(std::nullopt);
    holder._setState(VpnViewState::idle);
  }
}

// Waits for the check begun earlier and gives true only for a positive answer; a check that throws
// counts as offline. False after a cancel or an overtaken run leaves the state untouched, while
// false for being offline has set it here.
QCoro::Task<bool> VpnConnectionStart::ensureInternetAvailableBeforeStart(
    std::shared_ptr<Flight<bool>> pending, std::uint64_t generation) {
  const std::weak_ptr<const bool> alive = alive_;
  bool online = false;
  try {
    const bool done = co_await _untilDoneOrCancelled(pending, generation);
    if (done) online = co_await pending->result();
  } catch (...) {
    online = false;
  }
  if (alive.expired() || _cancelled(generation)) co_return false;
  if (online) co_return true;
  holder_._resetRunningSession();
  // Both branches mean offline; they differ in whether something will retry. The state must not
  // promise a reconnect that nobody has asked for.
  if (holder_.internetWatchdog().autoReconnectWanted()) {
    // The watchdog tries again once the internet returns.
    holder_._setState(VpnViewState::reconnectRequired);
  } else {
    // Nothing tries again by itself: the user is told to connect.
    holder_._setState(VpnViewState::error, QString::fromUtf8(kConnectWhenOnline));
  }
  co_return false;
}

// Walks the plan, then hands the run to exactly one ending: _failRun for an exception, _finishRun
// otherwise. The exception is kept in a variable because C++ does not allow co_await inside a
// catch handler.
QCoro::Task<bool> VpnConnectionStart::_startVpnInternal(std::shared_ptr<Run> run) {
  const std::weak_ptr<const bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await _walkPlan(run);
  } catch (...) {
    failure = std::current_exception();
  }
  // A plain cancel is not tested here, since both endings turn it into the idle state themselves.
  // Only a vanished holder or an overtaken run leaves without an ending.
  if (alive.expired() || !_current(run->generation)) co_return false;
  if (failure) {
    co_await _failRun(run, failure);
  } else {
    co_await _finishRun(run);
  }
  co_return true;
}

// Does the checks and then tries one profile after another, leaving the outcome in the run. It
// throws when there is no client id and when the last profile fails to start; a failing stop after
// a rejected tunnel also passes through. Returning early is not an error: the ending judges by the
// run's flags and the cancel request.
QCoro::Task<void> VpnConnectionStart::_walkPlan(std::shared_ptr<Run> run) {
  const std::weak_ptr<const bool> alive = alive_;
  const std::uint64_t generation = run->generation;
  // After every wait: the holder is gone, or the run is to give up.
  const auto over = [this, &alive, generation] {
    return alive.expired() || _cancelled(generation);
  };

  co_await _wait(kBeforePlan);
  if (over()) co_return;
  const bool online = co_await ensureInternetAvailableBeforeStart(run->internet, generation);
  if (!online || over()) {
    run->endedBeforePlan = true;
    co_return;
  }
  if (!run->accessVerified) {
    // Local copies keep both values alive in this coroutine for the whole check.
    const VpnServer server = *run->server;
    const VpnStartAccessCheck::PendingAccess pending = run->pendingAccess;
    const bool allowed =
        co_await holder_.startAccessCheck()._verifyVpnAccessBeforeStart(server, pending);
    // The flag stops _finishRun from covering the refusal with the general connect error.
    if (!allowed || over()) {
      run->endedBeforePlan = true;
      co_return;
    }
  }

  VpnProvider& holder = holder_;
  holder._setError(std::nullopt);
  holder._setState(VpnViewState::preparing);
  co_await _waitForFrame();
  if (over()) co_return;
  // Set only after the internet and access checks, so a start refused by either leaves the earlier
  // current server in place.
  holder._setCurrentServer(run->server);
  holder.updateCurrentUser(run->user);

  const std::optional<QString> clientId = co_await _resolveActiveVpnUuid();
  if (alive.expired()) co_return;
  if (_cancelled(generation)) {
    run->endedBeforePlan = true;
    co_return;
  }
  // The exception takes the path of a failed start: _failRun logs and reports it and puts its
  // friendly text in the error state.
  if (!clientId || clientId->isEmpty()) {
    throw VpnChannelException(Code::invalidNativeResponse, QString::fromUtf8(kAccountNotReady),
                              QString::fromUtf8(kNoClientIdTechnical));
  }

  holder._setState(VpnViewState::connecting);
  // Gives the window a chance to draw the connecting state before the work of the attempts begins.
  co_await _waitForFrame();
  if (over()) co_return;
  co_await _wait(kAfterConnecting);
  if (over()) co_return;

  // Both together, once: a settings change during the start must not send a mismatched pair.
  const AppRules rules = _appRules();

  const std::shared_ptr<VpnServer> requested = run->server;
  // Called at once by the plan, while the holder is there.
  const ConnectionPlan::ServerSource servers = [provider = &holder] {
    return provider->getServers();
  };
  const std::vector<WindowsProfile> plan =
      co_await holder.connectionPlan().planForStart(requested, servers);
  if (over()) co_return;
  // An empty plan is possible: the loop is then skipped, no message is set, and _finishRun shows
  // the general connect problem and reports attempts=0.
  const int count = static_cast<int>(plan.size());
  run->planSize = count;
  const std::shared_ptr<V2RayChannel> channel = holder.channel();

  for (int k = 1; k <= count && !run->connected && !_cancelled(generation); ++k) {
    run->attempt = k;
    // k counts from 1 for the log and the reports: in a plan of three, attempt 3/3 reads plan[2].
    const WindowsProfile& profile = plan[static_cast<std::size_t>(k - 1)];
    const std::shared_ptr<VpnServer> server = profile.server;
    const QString id = QString::number(server->id);
    const QString transport = TransportText(profile.transport);
    const QString profileKey = profile.key();
    // Compared by pointer, not by id. For the same object the change is announced directly;
    // another object with the same id is set as a new server.
    if (server == holder.currentServer()) {
      holder._notifyCurrentServerChanged();
    } else {
      holder._setCurrentServer(server);
    }
    Log(QStringLiteral("========== VPN START (attempt ") + QString::number(k) + QLatin1Char('/') +
        QString::number(count) + QStringLiteral(", server=") + id + QStringLiteral(", transport=") +
        transport + QStringLiteral(", fragment=") + FragmentText(profile.fragment) +
        QStringLiteral(") =========="));
    if (_cancelled(generation)) break;

    const QString config =
        XrayClientConfig::buildWindowsXrayConfig(*server, *clientId, profile.fragment, transport);
    const QString host = server->host;

    std::exception_ptr startFailure;
    try {
      co_await _waitForFrame();
      // The native start has not been called yet for this attempt, so leaving the loop here needs
      // no stop.
      if (over()) break;
      co_await _wait(kBeforeNativeStart);
      if (over()) break;
      QElapsedTimer nativeStart;
      nativeStart.start();
      co_await channel->startVpnMethod(rules.filterMode, config, rules.apps, host);
      if (alive.expired()) co_return;
      channel->recordWindowsConnectionTiming(QStringLiteral("stage=native_start attempt=") +
                                             QString::number(k) + QStringLiteral(" server=") + id +
                                             QStringLiteral(" durationMs=") +
                                             QString::number(nativeStart.elapsed()));
    } catch (...) {
      startFailure = std::current_exception();
    }
    // An overtaken run leaves without a native stop, because the engine may by now belong to a
    // later start.
    if (alive.expired() || !_current(generation)) co_return;

    if (startFailure) {
      LogFailure(
          QStringLiteral("startVpn.attempt") + QString::number(k) + QStringLiteral(".server") + id,
          startFailure);
      // A cancel outweighs the failure: the native side is stopped whatever the error was, since a
      // failed start may have got part of the way.
      if (holder.cancelRequested()) {
        co_await _stopNativeAfterCancelledStart(host);
        break;
      }
      const std::optional<VpnChannelException> channelFailure = ChannelFailure(startFailure);
      const std::optional<Code> code =
          channelFailure ? std::optional<Code>(channelFailure->code()) : std::nullopt;
      // Another server would meet the same refusal, so the plan ends at once. The profile is not
      // cooled and no stop is sent.
      if (code == Code::permissionDenied) {
        run->message = channelFailure->userMessage();
        run->permissionDenied = true;
        break;
      }
      // A failure of this machine says nothing about the profile. The host's pipe time-out is
      // not one: the service may still be finishing the start, so it is stopped below.
      const bool local = code == Code::helperStartFailed || code == Code::serviceUnavailable;
      const QString exitCode = channelFailure && channelFailure->helperExitCode()
                                   ? QString::number(*channelFailure->helperExitCode())
                                   : QStringLiteral("none");
      const QString codeText = code ? toString(*code) : QStringLiteral("none");
      // Nor do the engine's own end and the host's pipe time-out: the next connect must reach
      // the service again, not find the profile cooling.
      const bool coolsProfile = !local && code != Code::engineStartFailed && code != Code::timeout;
      if (!coolsProfile) {
        Log(QStringLiteral("Windows local lifecycle failure; profile NOT marked bad:") +
            ServerFields(*server) + QStringLiteral(", code=") + codeText +
            QStringLiteral(", exitCode=") + exitCode);
      } else {
        holder.connectionPlan().profileCooldowns().mark(profileKey);
      }
      // An unavailable service cannot take the stop. For the other codes a failing stop is only
      // logged, so it does not hide the start failure handled below.
      if (code != Code::serviceUnavailable) {
        try {
          co_await channel->safeStopDesktop();
        } catch (...) {
          LogFailure(QStringLiteral("startVpn.profileCleanup.server") + id,
                     std::current_exception());
        }
        if (alive.expired() || !_current(generation)) co_return;
      }
      run->message = co_await holder._friendlyErrorMessage(startFailure);
      if (alive.expired() || !_current(generation)) co_return;
      run->attemptLines << AttemptPrefix(k, profile) + QStringLiteral(" start_error=") +
                               FailureText(startFailure);
      // Must come before the general local case: this code is local too and would end the plan
      // there without the adapter message.
      if (code == Code::helperStartFailed && channelFailure->helperExitCode() &&
          *channelFailure->helperExitCode() == kAdapterUnavailableExitCode) {
        Log(QStringLiteral("Windows Wintun/TUN adapter remained unavailable after ") +
            QString::number(kBoundedLocalFailures) +
            QStringLiteral(" bounded local lifecycle failures; stopping connection plan."));
        run->message = QString::fromUtf8(kAdapterNotCreated);
        break;
      }
      if (local) {
        Log(QStringLiteral("Windows local lifecycle failure; stopping connection plan without "
                           "server failover. code=") +
            codeText + QStringLiteral(", exitCode=") + exitCode);
        break;
      }
      // Only the last profile's failure leaves as an exception. In a plan of three, attempts 1 and
      // 2 pause and go on, and attempt 3 throws, so _failRun reports it instead of the attempt
      // list in _finishRun.
      if (k == count) std::rethrow_exception(startFailure);
      co_await _wait(kAfterFailedAttempt);
      if (alive.expired()) co_return;
      continue;
    }

    // The native start has succeeded, so from here on a cancel has an engine to stop before the
    // loop is left.
    if (holder.cancelRequested()) {
      co_await _stopNativeAfterCancelledStart(host);
      break;
    }
    QString engineEnd;
    const bool running = co_await _waitUntilVpnReallyRunning(generation, &engineEnd);
    if (alive.expired() || !_current(generation)) co_return;
    if (holder.cancelRequested()) {
      co_await _stopNativeAfterCancelledStart(host);
      break;
    }

    if (running) {
      // A running engine is not yet a connection: the attempt counts only when this check through
      // the tunnel succeeds.
      const VpnTunnelCheck::Result probe = co_await holder.tunnelCheck()->checkWindowsTunnel(host);
      if (alive.expired() || !_current(generation)) co_return;
      if (holder.cancelRequested()) {
        co_await _stopNativeAfterCancelledStart(host);
        break;
      }
      if (probe.ok) {
        holder._setCurrentServer(server);
        // Success lifts an earlier cooldown, and the fragment, server and transport are remembered
        // together because they worked together.
        holder.connectionPlan().profileCooldowns().remove(profileKey);
        holder.connectionPlan()._saveRememberedWindowsProfile(profile.fragment, server->id,
                                                              transport);
        holder.apiService()->resetHttpConnections();
        Log(QStringLiteral("VPN connection succeeded:") + ServerFields(*server) +
            QStringLiteral(", attempt=") + QString::number(k) + QStringLiteral(", transport=") +
            transport + QStringLiteral(", fragment=") + FragmentText(profile.fragment));
        run->connected = true;
        break;
      }
      const QString xrayError = co_await channel->getXrayLastError();
      if (alive.expired() || !_current(generation)) co_return;
      run->attemptLines << AttemptPrefix(k, profile) +
                               QStringLiteral(" tunnel_check_failed probe=\"") + probe.detail +
                               QStringLiteral("\" xray=\"") + xrayError.right(kXrayErrorLimit) +
                               QLatin1Char('"');
      // Asked before the stop below, after which a stopped engine would no longer tell whether it
      // had ended by itself.
      const bool engineRunning = co_await channel->isRunningWinVPN();
      if (alive.expired() || !_current(generation)) co_return;
      // A probe that failed because the engine ended by itself, or over a lost uplink, says
      // nothing about the server.
      bool uplinkUp = false;
      if (engineRunning) {
        QCoro::Task<bool> physical = holder.internetWatchdog().physicalNetworkUp();
        uplinkUp = co_await std::move(physical);
        if (alive.expired() || !_current(generation)) co_return;
      }
      // True only when the engine was running and the physical network was up. With the engine
      // ended the network is not asked, and the value stays false.
      if (uplinkUp) {
        holder.connectionPlan().profileCooldowns().mark(profileKey);
      } else {
        Log(QStringLiteral("Windows tunnel probe failed with the engine ended or the physical "
                           "network down; profile NOT marked bad:") +
            ServerFields(*server));
      }
      Log(QStringLiteral("Windows tunnel rejected:") + ServerFields(*server) +
          QStringLiteral(", engineRunning=") + Flag(engineRunning));
      holder._resetRunningSession();
      // A failure here ends the run (step F).
      if (holder.currentServer()) co_await channel->safeStopDesktop();
      if (alive.expired() || !_current(generation)) co_return;
      run->message =
          xrayError.isEmpty() ? QString::fromUtf8(kConnectProblem) : _friendlyXrayError(xrayError);
      // The pause separates two attempts, so after the last one there is none and the outcome
      // shows at once.
      if (k < count) {
        co_await _wait(kAfterFailedAttempt);
        if (alive.expired()) co_return;
      }
      continue;
    }

    Log(QStringLiteral("Windows native engine did not reach running state; server NOT marked "
                       "bad:") +
        ServerFields(*server));
    // The engine may still be coming up after the last poll, so it is stopped before another
    // profile is tried. The profile is not cooled on this path.
    holder._resetRunningSession();
    if (holder.currentServer()) co_await channel->safeStopDesktop();
    if (alive.expired() || !_current(generation)) co_return;
    if (!engineEnd.isEmpty()) {
      // The engine ended by itself after the routes were set, and said why: no time-out.
      run->attemptLines << AttemptPrefix(k, profile) + QStringLiteral(" engine_ended xray=\"") +
                               engineEnd.right(kXrayErrorLimit) + QLatin1Char('"');
    } else {
      run->attemptLines << AttemptPrefix(k, profile) + QStringLiteral(" timeout");
    }
    if (k < count) {
      co_await _wait(kAfterTimedOutAttempt);
      if (alive.expired()) co_return;
    }
    // Without last words from the engine this was a plain time-out; with them, the user's text is
    // chosen from what the engine said.
    run->message =
        engineEnd.isEmpty() ? QString::fromUtf8(kConnectTimedOut) : _friendlyXrayError(engineEnd);
  }
}

// Settles a plan that ended without an exception. The order decides: a cancel comes first, then
// success, then a check that has already set its own state. What is left is a failed connection,
// which gets a report, unless permission was denied, and the error state.
QCoro::Task<void> VpnConnectionStart::_finishRun(std::shared_ptr<Run> run) {
  VpnProvider& holder = holder_;
  if (holder.cancelRequested()) {
    holder._resetRunningSession();
    holder._setState(VpnViewState::idle);
    co_return;
  }
  if (run->connected) {
    _connected(run->user);
    co_return;
  }
  if (run->endedBeforePlan) co_return;
  if (!run->permissionDenied) {
    const bool manual = holder.selectionMode() == ServerSelectionMode::manual;
    // For two failed attempts the first line ends like "selected=7 manual=false attempts=2", and
    // one line for each attempt follows. The id is that of the server asked for, which may differ
    // from the one tried last.
    QString report = run->message.value_or(QString::fromUtf8(kNoProfileConnected)) +
                     QStringLiteral(" | selected=") + QString::number(run->server->id) +
                     QStringLiteral(" manual=") + Flag(manual) + QStringLiteral(" attempts=") +
                     QString::number(run->attemptLines.size()) + QLatin1Char('\n') +
                     run->attemptLines.join(QLatin1Char('\n'));
    _report(QString::fromUtf8(kConnectFailedReport), report, std::nullopt);
  }
  holder._setState(VpnViewState::error, run->message.value_or(QString::fromUtf8(kConnectProblem)));
}

// Turns the holder into a running session. The running flag, start time and grace period are set
// before the connected state, so whoever reacts to that state finds them in place.
void VpnConnectionStart::_connected(const std::optional<User>& user) {
  VpnProvider& holder = holder_;
  holder.apiService()->resetHttpConnections();
  holder._setVpnRunning(true);
  holder._setStartTime();
  // Measured on the monotonic clock, so a change of the wall clock does not move it: connected at
  // 100 s, the grace runs to 108 s.
  holder._setStartGraceUntil(holder.clock()->monotonicNow() + kStartGrace);
  holder._startTimer();
  holder._setState(VpnViewState::connected);
  // The first idle probe falls 45 to 75 s after connecting.
  holder.internetWatchdog()._scheduleNextActiveProbeWindow();
  holder._saveState();
  holder._beginUsageSession();
  // A fresh run: new counts, the period chosen anew.
  holder.startInternetWatchdog(user);
}

// Ends a run that threw. An error that comes with a cancel is logged but not reported, because
// stopping an engine midway can cause it. Otherwise the failure is logged and reported, the engine
// is stopped, and the friendly text becomes the error state.
QCoro::Task<void> VpnConnectionStart::_failRun(std::shared_ptr<Run> run,
                                               std::exception_ptr failure) {
  const std::weak_ptr<const bool> alive = alive_;
  VpnProvider& holder = holder_;
  if (holder.cancelRequested()) {
    Log(QStringLiteral("VpnProvider.startVpn cancelled by user; ignoring startup error: ") +
        FailureText(failure));
    holder._resetRunningSession();
    holder._setState(VpnViewState::idle);
    co_return;
  }
  const QString stack = QStringLiteral("VpnProvider.startVpn > _startVpnInternal attempt=") +
                        QString::number(run->attempt) + QLatin1Char('/') +
                        QString::number(run->planSize);
  holder._logError(QString::fromUtf8(kStartOperation), failure, stack);
  // Taken once before the waits, so the report and the decision to stop rest on the same server.
  // Without one the report's server field stays empty and no stop is sent.
  const std::shared_ptr<VpnServer> current = holder.currentServer();
  _report(QString::fromUtf8(kStartExceptionReport),
          QStringLiteral("server=") + (current ? QString::number(current->id) : QString()) +
              QStringLiteral(" error=") + FailureText(failure),
          stack);
  holder._resetRunningSession();
  // A stop or cancel during the waits below decides the state (the start's end makes it idle).
  if (current) {
    try {
      co_await holder.channel()->safeStopDesktop();
    } catch (...) {
      LogFailure(QString::fromUtf8(kCleanupOperation), std::current_exception());
    }
    if (alive.expired() || _cancelled(run->generation)) co_return;
  }
  const QString message = co_await holder._friendlyErrorMessage(failure);
  // Tested again because making the message is itself a wait; an error set now would overwrite the
  // outcome of a cancel or a later start.
  if (alive.expired() || _cancelled(run->generation)) co_return;
  holder._setState(VpnViewState::error, message);
}

// Gives the stored client id when the registration is usable, and otherwise registers the device
// once and reads again. No value means there is no bootstrap service, the holder is gone or the
// registration left nothing usable. A failed registration is logged and thrown on to the plan.
QCoro::Task<std::optional<QString>> VpnConnectionStart::_resolveActiveVpnUuid() {
  const std::weak_ptr<const bool> alive = alive_;
  const std::shared_ptr<DeviceBootstrapService> bootstrap = parts_.deviceBootstrap;
  const std::shared_ptr<PreferencesStore> preferences = parts_.preferences;
  if (!bootstrap) co_return std::nullopt;

  struct Stored {
    QString status;
    QString clientId;
    // An empty status is a registration of an earlier version: usable.
    bool usable() const {
      return !clientId.isEmpty() && status != QString::fromUtf8(kPartialStatus) &&
             status != QString::fromUtf8(kNotDoneStatus);
    }
  };
  // The coroutine uses the lambda's captures, which live in the lambda object and not in the
  // coroutine. Keeping it in a named local that outlasts both reads is what makes them valid after
  // the wait.
  const auto read = [bootstrap, preferences]() -> QCoro::Task<Stored> {
    const QVariant value = preferences->value(QString::fromUtf8(kRegistrationStatusKey));
    Stored stored;
    // Trimmed and lowered after decoding, so " Partial " is recognised as the partial status.
    stored.status = SecurityKey::decodeNullable(
                        value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt)
                        .trimmed()
                        .toLower();
    const QString clientId = co_await bootstrap->_readClientId();
    stored.clientId = clientId.trimmed();
    co_return stored;
  };

  Stored stored = co_await read();
  if (stored.usable()) co_return stored.clientId;
  try {
    co_await bootstrap->registerDeviceIfNeeded();
  } catch (...) {
    LogFailure(QString::fromUtf8(kBootstrapOperation), std::current_exception());
    throw;
  }
  if (alive.expired()) co_return std::nullopt;
  // The registration's outcome is taken from storage, by the same test as before, and not from the
  // call having returned.
  stored = co_await read();
  if (stored.usable()) co_return stored.clientId;
  Log(QStringLiteral("Device bootstrap returned without a usable VPN UUID: status=") +
      (stored.status.isEmpty() ? QStringLiteral("legacy/empty") : stored.status) +
      QStringLiteral(", hasUuid=") + Flag(!stored.clientId.isEmpty()) + QLatin1Char('.'));
  Log(
      QStringLiteral("Device-scoped VPN UUID missing after device bootstrap; platform=windows; "
                     "refusing shared user/server UUID fallback."));
  co_return std::nullopt;
}

// Waits in short looks so that a cancel is noticed within about 50 ms. True means the flight has
// ended, by value or by failure, and the caller learns which from result(). False means nobody
// should read it; the flight itself runs on.
template <typename T>
QCoro::Task<bool> VpnConnectionStart::_untilDoneOrCancelled(std::shared_ptr<Flight<T>> flight,
                                                            std::uint64_t generation) {
  const std::weak_ptr<const bool> alive = alive_;
  // A flight that is already done gives true even after a cancel, so callers test for the cancel
  // again themselves.
  while (!flight->done()) {
    if (alive.expired() || _cancelled(generation)) co_return false;
    try {
      const T ignored = co_await flight->result(kCancelLook);
      (void)ignored;
    } catch (...) {
      // Not ended within the look, or ended with a failure that the caller reads.
    }
  }
  co_return true;
}

// Polls the channel until the engine runs. False covers a cancel, a vanished holder, an engine
// that has ended and the polls running out; only a filled engineEnd tells the ended engine apart.
// The pointer refers to a local of the awaiting coroutine, so this must be awaited at once.
QCoro::Task<bool> VpnConnectionStart::_waitUntilVpnReallyRunning(std::uint64_t generation,
                                                                 QString* engineEnd) {
  const std::weak_ptr<const bool> alive = alive_;
  const std::shared_ptr<V2RayChannel> channel = holder_.channel();
  const std::chrono::milliseconds interval = parts_.scale(kRunningPollInterval);
  for (int poll = 0; poll < kRunningPolls; ++poll) {
    if (alive.expired() || _cancelled(generation)) co_return false;
    const bool running = co_await channel->getVpnRunning();
    if (alive.expired()) co_return false;
    if (running) co_return true;
    // Looked at on the first poll only; later polls ask just for the running flag.
    if (poll == 0 && engineEnd) {
      // The start sequence saw the engine run: not running now, with its last words recorded
      // by the service, it has ended, and no poll brings it back.
      const QString ended = co_await channel->getXrayLastError();
      if (alive.expired()) co_return false;
      if (!ended.isEmpty()) {
        *engineEnd = ended;
        co_return false;
      }
    }
    co_await preciseWait(interval);
  }
  co_return false;
}

// Stops what a cancelled start has set up. A failing stop is logged and not passed on, so the
// cancelled run still reaches its idle ending. An empty host selects the other stop call.
QCoro::Task<void> VpnConnectionStart::_stopNativeAfterCancelledStart(QString serverHost) {
  // Holds the channel, never this object: the stop may outlive it.
  const std::shared_ptr<V2RayChannel> channel = holder_.channel();
  try {
    if (!serverHost.isEmpty()) {
      co_await channel->safeStopWindows();
    } else {
      co_await channel->stopNoAnVPN();
    }
  } catch (...) {
    LogFailure(QString::fromUtf8(kCancelledStopOperation), std::current_exception());
  }
}

// The first match wins, so the order matters: "failed to dial: connection refused" is told as a
// refusal, because the general dial text is tested after the more exact causes. The text is
// lowered once, so the parts searched for must be in lower case.
QString VpnConnectionStart::_friendlyXrayError(const QString& text) {
  const QString value = text.toLower();
  const auto has = [&value](const char* part) { return value.contains(QString::fromUtf8(part)); };
  if (has("reality") && has("verification")) return QString::fromUtf8(kXrayRealityFailed);
  if (has("connection refused")) return QString::fromUtf8(kXrayRefused);
  if (has("timeout") || has("deadline exceeded")) return QString::fromUtf8(kXrayTimedOut);
  if (has("invalid user") || has("invalid uuid")) return QString::fromUtf8(kXrayRejected);
  if (has("failed to dial")) return QString::fromUtf8(kXrayUnreachable);
  return QString::fromUtf8(kXrayTunnelFailed);
}

QCoro::Task<void> VpnConnectionStart::_waitForFrame() {
  // Without a frame source a wait of zero length takes the place of the frame.
  if (!parts_.frameDrawn) {
    const std::chrono::milliseconds none{0};
    co_await preciseWait(none);
    co_return;
  }
  const std::chrono::milliseconds limit = kFrameWaitLimit;
  // The bound is not scaled. A failing frame source is treated like a missing frame: drawing is a
  // courtesy and must not end a start.
  QCoro::Task<bool> drawn = FrameOf(parts_.frameDrawn);
  try {
    const bool done = co_await withTimeout(std::move(drawn), limit);
    (void)done;
  } catch (...) {
    // No frame within the bound (a hidden window): go on.
  }
}

// The plan's fixed pauses pass through the time scale here, so a shorter scale speeds them up
// together.
QCoro::Task<void> VpnConnectionStart::_wait(std::chrono::milliseconds duration) {
  const std::chrono::milliseconds scaled = parts_.scale(duration);
  co_await preciseWait(scaled);
}

void VpnConnectionStart::_report(const QString& errorType, const QString& message,
                                 const std::optional<QString>& stack) {
  if (parts_.errorReporter) parts_.errorReporter->report(errorType, message, stack);
}

// The mode and the app list come from a single call, either to the supplied source or to the
// holder's filter, so they belong to the same moment.
VpnConnectionStart::AppRules VpnConnectionStart::_appRules() const {
  if (parts_.appRules) return parts_.appRules();
  const AppsFilter rules = holder_.appsFilter();
  return AppRules{rules.appsFilterMode, rules.selectedApps};
}

}  // namespace tovi::app
