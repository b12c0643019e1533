/*
 * Drives the Windows VPN engine through one method channel: starts and stops it, polls its state,
 * and reads its counters, tunnel state and last error. The public methods hand a shared State to
 * static coroutines, whose calls go through State::call; only the probe line is sent to the
 * channel directly. A full start runs stop, start, wait and helper under the lifecycle lock, and
 * the safe stop takes the same lock through a flight its callers share. Failures of the start,
 * stop and helper calls are mapped, logged and thrown, while the readers log theirs and answer
 * false, none, a default or an empty text.
 */
#include "services/v2ray_channel.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QMetaType>
#include <QVariantList>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "exceptions/channel_call_error.h"
#include "exceptions/timeout_error.h"
#include "exceptions/type_error.h"
#include "services/probe_line.h"
#include "services/vpn_channel_error_mapper.h"
#include "services/vpn_channel_exception.h"
#include "services/vpn_lifecycle_lock.h"
#include "tovi/channel/method_channel.h"
#include "tovi/channel/timed_method_call.h"
#include "utils/app_logger.h"
#include "utils/flight.h"
#include "utils/number_text.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using Code = VpnChannelErrorCode;

constexpr char kChannelName[] = "v2ray";

constexpr char kStartMethod[] = "start";
constexpr char kStopMethod[] = "stop";
constexpr char kIsRunningMethod[] = "isRunning";
constexpr char kRunHelperMethod[] = "runHelper";
constexpr char kTrafficStatsMethod[] = "trafficStats";
constexpr char kTunnelStateMethod[] = "tunnelState";
constexpr char kXrayLastErrorMethod[] = "getXrayLastError";
constexpr char kProbeMethod[] = "logConnectionProbe";

// The application's own limits; the host's worker may still be busy with a call abandoned here.
constexpr std::chrono::milliseconds kStartTimeout = 85s;
constexpr std::chrono::milliseconds kStopTimeout = 40s;
constexpr std::chrono::milliseconds kIsRunningTimeout = 5s;
// Longer than the 20000 ms sent along as the helper's reply time-out, so the host has 5 s to
// deliver its own timed-out answer before the call is abandoned here. TimeScale changes this limit
// but not the text sent to the host, so a scale below 0.8 turns that order round.
constexpr std::chrono::milliseconds kRunHelperTimeout = 25s;
constexpr std::chrono::milliseconds kTrafficStatsTimeout = 5s;
constexpr std::chrono::milliseconds kTunnelStateTimeout = 5s;
constexpr std::chrono::milliseconds kXrayLastErrorTimeout = 8s;

// Up to 20 waits of 250 ms, so 5 s of waiting plus the time of the calls themselves.
constexpr int kStopPolls = 20;
constexpr std::chrono::milliseconds kStopPollInterval = 250ms;
// Up to 8 waits of 500 ms, so 4 s of waiting plus the calls. A call that runs into its 5 s limit
// only uses up its turn, so the worst case is 8 times 5.5 s, or 44 s.
constexpr int kStartPolls = 8;
constexpr std::chrono::milliseconds kStartPollInterval = 500ms;

// Argument keys and values.
constexpr char kConfigKey[] = "config_data";
constexpr char kFilterModeKey[] = "apps_filter_mode";
constexpr char kAppsKey[] = "selected_apps";
constexpr char kActionKey[] = "action";
constexpr char kServerHostKey[] = "serverHost";
constexpr char kReplyTimeoutKey[] = "timeoutMs";
constexpr char kMessageKey[] = "message";
constexpr char kHelperAction[] = "start";
// The host reads it as its reply time-out, as text.
constexpr char kHelperReplyTimeout[] = "20000";
// Result keys.
constexpr char kDownloadKey[] = "download_bytes";
constexpr char kUploadKey[] = "upload_bytes";
constexpr char kPresentKey[] = "present";
constexpr char kUpKey[] = "up";

// Operation names in log lines.
constexpr char kStartVpnMethodOperation[] = "startVpnMethod";
constexpr char kStartWinVpnOperation[] = "startWinVPN";
constexpr char kStopWinVpnOperation[] = "stopWinVPN";
constexpr char kRunHelperOperation[] = "runHelper.start";
constexpr char kIsRunningWinVpnOperation[] = "isRunningWinVPN";
constexpr char kGetVpnRunningOperation[] = "getVpnRunning";
constexpr char kTrafficStatsOperation[] = "getTrafficStats";
constexpr char kTunnelStateOperation[] = "getWindowsTunnelState";

// User messages and technical texts.
constexpr char kStartFailed[] = "The VPN engine could not be started. Please try again.";
constexpr char kStopFailed[] = "The VPN engine could not be stopped safely.";
constexpr char kSequenceFailed[] = "The VPN could not be started. Please try again.";
constexpr char kNotRunningTechnical[] = "Windows engine did not report running in time.";
constexpr char kRestartFailed[] =
    "The Windows VPN engine could not be restarted. Please try again.";
constexpr char kRestartFailedTechnical[] =
    "Wintun lifecycle recovery restart did not report running.";
constexpr char kAdapterFailed[] =
    "The Windows VPN adapter could not be prepared. Please try again.";
constexpr char kAdapterFailedTechnical[] =
    "Wintun/TUN adapter was not available after local lifecycle recovery.";
constexpr char kRouteFailed[] = "The VPN network route could not be prepared. Please try again.";
constexpr char kRouteFailedTechnical[] =
    "Helper start failed after local Wintun recovery: exitCode=";
constexpr char kHelperInvalid[] = "The VPN helper returned an invalid response.";
constexpr char kHelperInvalidTechnical[] = "runHelper response type=";
constexpr char kHelperFailed[] = "The VPN route could not be prepared.";
constexpr char kStopUnverified[] = "The Windows VPN stop state could not be verified.";
constexpr char kStopIncomplete[] = "The VPN did not stop completely. Please try again.";
constexpr char kStopIncompleteTechnical[] = "Windows engine still running after service stop.";
constexpr char kTrafficUnavailable[] = "VPN traffic statistics are unavailable.";
constexpr char kTrafficNullTechnical[] = "trafficStats returned a null response.";
constexpr char kTimingPrefix[] = "Windows connection timing: ";
constexpr char kRecoveryLine[] =
    "V2RayChannel Wintun lifecycle recovery: zuzavuzeroz0 was not created by the first Xray "
    "process. Restarting the SAME engine config once; serverHost=";
constexpr char kRollbackFailedLine[] = "Windows rollback failed: ";
constexpr char kXrayLastErrorFailedLine[] = "getXrayLastError failed: ";

using StopFlight = Flight<bool>;

QString Flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool IsNull(const QVariant& value) {
  return !value.isValid() || value.isNull();
}

// The type is checked: a 1 or a "true" is not true.
bool IsBooleanTrue(const QVariant& value) {
  return value.metaType().id() == QMetaType::Bool && value.toBool();
}

// An exact type check without conversion, so the toMap() that follows it returns the map as it was
// sent.
bool IsMap(const QVariant& value) {
  return value.metaType().id() == QMetaType::QVariantMap;
}

// Names a value's type for error texts. Null is handled first, since a variant that holds nothing
// has no type name to show.
QString KindOf(const QVariant& value) {
  if (IsNull(value)) return QStringLiteral("null");
  return QString::fromLatin1(value.metaType().name());
}

// A counter: an integer of any width (the channel sends 64-bit ones), or a number truncated; a
// missing value counts 0.
qint64 CountOf(const QVariantMap& stats, const char* key) {
  const QVariant value = stats.value(QString::fromUtf8(key));
  if (IsNull(value)) return 0;
  switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return value.toLongLong();
    // Capped before the cast: 18446744073709551615 becomes 9223372036854775807, where a plain cast
    // would give -1. The narrower types above fit into qint64 as they are.
    case QMetaType::ULongLong: {
      constexpr auto kMax = static_cast<qulonglong>(std::numeric_limits<qint64>::max());
      return static_cast<qint64>(std::min(value.toULongLong(), kMax));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      // A number without a usable whole value leaves the switch and ends in the TypeError below,
      // as a value of the wrong type does.
      if (const std::optional<qint64> count = saturatedWhole(value.toDouble())) return *count;
      break;
    }
    default:
      break;
  }
  // Also reached by a counter sent as text: "12" is refused, not parsed. Both callers catch this
  // and report the whole read as failed.
  throw TypeError(std::string("trafficStats ") + key +
                  " is not a number: type=" + KindOf(value).toStdString());
}

QString Milliseconds(const QElapsedTimer& timer) {
  return QString::number(timer.elapsed());
}

}  // namespace

// The coroutines below name every argument before they co_await a call: GCC 12 may destroy
// temporaries of a co_await expression twice.
struct V2RayChannel::State {
  // Reset when the owner goes: a call still running then fails at its next step.
  std::unique_ptr<channel::MethodChannel> channel;
  // Not owned. The owner clears it when it goes, while coroutines may still hold this State.
  VpnLifecycleLock* lock;
  // Applied to call limits and to the waits between polls. The durations in the log are real
  // elapsed time.
  TimeScale scale;
  // The stop in flight, shared by every caller until it ends.
  std::shared_ptr<StopFlight> sharedStop;

  // One call: its value, or the failure its answer stands for. The application's own time-out
  // is a TimeoutError, as the mapping knows it.
  static QCoro::Task<QVariant> call(std::shared_ptr<State> state, QString method,
                                    std::optional<QVariant> arguments,
                                    std::chrono::milliseconds limit) {
    const QString channelName = QString::fromUtf8(kChannelName);
    // Answered as a channel without a handler is.
    if (!state->channel) throw ChannelCallError::notImplemented(channelName, method);
    // Scaled here and nowhere else, so callers pass the plain constants.
    const std::chrono::milliseconds scaled = state->scale(limit);
    channel::MethodResponse response;
    try {
      response =
          co_await channel::CallMethod(*state->channel, method, std::move(arguments), scaled);
    } catch (const channel::MethodCallTimeout&) {
      throw TimeoutError();
    }
    // Throws when the response stands for a failure, so a caller that gets past this call holds an
    // answer the host really gave. That answer may still be null or of the wrong type, which each
    // caller judges for itself.
    QVariant value = ChannelCallError::valueOf(response, channelName, method);
    co_return value;
  }

  // Takes the State by value, as the other coroutines do: the copy in the coroutine's frame keeps
  // it alive until the wait is over.
  static QCoro::Task<void> sleep(std::shared_ptr<State> state, std::chrono::milliseconds wait) {
    const std::chrono::milliseconds scaled = state->scale(wait);
    co_await QCoro::sleepFor(scaled);
  }
};

// The lock is kept as a bare pointer and has to live at least as long as this object.
V2RayChannel::V2RayChannel(channel::ChannelMessenger& messenger, VpnLifecycleLock& lock,
                           TimeScale scale)
    : state_(std::make_shared<State>(State{
          std::make_unique<channel::MethodChannel>(messenger, QString::fromUtf8(kChannelName)),
          &lock,
          scale,
          {}})) {}

// Empties the shared State in place, because running coroutines hold their own references to it
// and dropping state_ alone would not reach them. A start sequence that wakes from a wait after
// this finds no channel, and its next call fails as not implemented.
V2RayChannel::~V2RayChannel() {
  state_->channel.reset();
  state_->lock = nullptr;
}

// Passes state_ on and leaves this out of the coroutine, so the task may outlive the object. The
// same holds for the forwarding methods below.
QCoro::Task<void> V2RayChannel::startVpnMethod(QString filterMode, QString config, QStringList apps,
                                               QString serverHost) {
  return _startVpnMethod(state_, std::move(filterMode), std::move(config), std::move(apps),
                         std::move(serverHost));
}

QCoro::Task<void> V2RayChannel::startWinVPN(QString filterMode, QString config, QStringList apps) {
  return _startWinVPN(state_, std::move(filterMode), std::move(config), std::move(apps));
}

// Sends one stop and returns with its answer: it neither takes the lock nor waits for the engine
// to report stopped. safeStopWindows does both.
QCoro::Task<void> V2RayChannel::stopWinVPN() {
  return _stopWinVPN(state_);
}

QCoro::Task<void> V2RayChannel::stopNoAnVPN() {
  return _stopWinVPN(state_);
}

QCoro::Task<void> V2RayChannel::safeStopWindows() {
  return _safeStopWindows(state_);
}

QCoro::Task<void> V2RayChannel::safeStopDesktop() {
  return _safeStopWindows(state_);
}

QCoro::Task<HelperResult> V2RayChannel::runHelper(QString serverHost) {
  return _runHelper(state_, std::move(serverHost));
}

// Sends the same call as getVpnRunning; only the operation name in the log line of a failure
// differs.
QCoro::Task<bool> V2RayChannel::isRunningWinVPN() {
  return _isRunning(state_, QString::fromUtf8(kIsRunningWinVpnOperation));
}

QCoro::Task<bool> V2RayChannel::getVpnRunning() {
  return _isRunning(state_, QString::fromUtf8(kGetVpnRunningOperation));
}

QCoro::Task<V2RayChannel::TrafficStats> V2RayChannel::getTrafficStats() {
  return _getTrafficStats(state_);
}

// Tells a failed read (none) from real counters, which getTrafficStats cannot, as it turns none
// into a default TrafficStats.
QCoro::Task<std::optional<V2RayChannel::TrafficStats>> V2RayChannel::readTrafficStats() {
  return _readTrafficStats(state_);
}

QCoro::Task<std::optional<QVariantMap>> V2RayChannel::getWindowsTunnelState() {
  return _getWindowsTunnelState(state_);
}

QCoro::Task<bool> V2RayChannel::isWindowsTunnelReady() {
  return _isWindowsTunnelReady(state_);
}

QCoro::Task<std::optional<qint64>> V2RayChannel::_windowsTunnelDownloadBytes() {
  return _downloadBytes(state_);
}

QCoro::Task<QString> V2RayChannel::getXrayLastError() {
  return _getXrayLastError(state_);
}

void V2RayChannel::_recordWindowsProbe(const QString& message) {
  if (!state_->channel) return;
  // Cut to what the service accepts, or the line is refused and lost.
  const QVariantMap arguments{{QString::fromUtf8(kMessageKey), ProbeLine::fit(message)}};
  try {
    // The reply handler is empty and no time limit applies, unlike the calls made through
    // State::call.
    state_->channel->InvokeMethod(QString::fromUtf8(kProbeMethod), QVariant(arguments),
                                  [](const channel::MethodResponse&) {});
  } catch (...) {
    // Nobody waits for a probe line; its failures are ignored.
  }
}

// The prefix is added before the line is cut to length, so it counts towards the length the
// service accepts.
void V2RayChannel::recordWindowsConnectionTiming(const QString& text) {
  _recordWindowsProbe(QString::fromUtf8(kTimingPrefix) + text);
}

// An empty stream: the lone co_return makes this a coroutine, and a loop over it ends at once.
QCoro::AsyncGenerator<QVariantMap> V2RayChannel::listenVpnStatus() {
  co_return;
}

QCoro::Task<void> V2RayChannel::_startVpnMethod(std::shared_ptr<State> state, QString filterMode,
                                                QString config, QStringList apps,
                                                QString serverHost) {
  // Keeps the exception beyond the handler, so that it can be mapped for the caller while the log
  // line still gets the original cause.
  std::exception_ptr failure;
  try {
    // Copies every argument, since the lock may run the sequence only after earlier work has
    // ended. The lambda itself stays in this coroutine's frame until the await below is over.
    const auto sequence = [=] {
      return _startSequence(state, filterMode, config, apps, serverHost);
    };
    // The lock covers the whole sequence and not its single calls, so a safe stop cannot slip in
    // between the start and the helper. QCoro tasks run at once up to their first wait, so
    // state->lock is read while the caller still holds the object.
    co_await state->lock->run(sequence);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const VpnChannelException mapped = VpnChannelErrorMapper::_mapError(
      failure, Code::engineStartFailed, QString::fromUtf8(kSequenceFailed));
  AppLogger::log(VpnChannelErrorMapper::failureLine(QString::fromUtf8(kStartVpnMethodOperation),
                                                    mapped, failure));
  throw mapped;
}

// Runs under the lock, so it calls the inner stop steps, never the shared stop. A failure of a
// step ends it without a rollback: the caller decides.
QCoro::Task<void> V2RayChannel::_startSequence(std::shared_ptr<State> state, QString filterMode,
                                               QString config, QStringList apps,
                                               QString serverHost) {
  QElapsedTimer cleanup;
  cleanup.start();
  // Called directly and not through _rollback: if the old engine cannot be confirmed as stopped,
  // the error ends the sequence before any start is sent.
  co_await _stopPersistentWindowsService(state);
  AppLogger::log(QStringLiteral("V2RayChannel cleanupWindowsBeforeStart durationMs=") +
                 Milliseconds(cleanup));

  co_await _startTimed(state, filterMode, config, apps);
  // Needed because a successful start call only means that the host answered, not that the engine
  // runs. The helper is asked only once it does.
  bool running = co_await _waitUntilWindowsEngineRunning(state);
  if (!running)
    throw VpnChannelException(Code::engineStartFailed, QString::fromUtf8(kStartFailed),
                              QString::fromUtf8(kNotRunningTechnical));
  // The helper can fail in two ways. A thrown failure leaves the sequence at once, without a
  // rollback; a returned result with ok false goes on to the recovery or the rollback below.
  HelperResult helper = co_await _helperTimed(state, serverHost);

  if (!helper.ok && helper.exitCode == HelperResult::kAdapterUnavailableExitCode) {
    // The adapter did not come up with the first core process: the same configuration once
    // more, from a clean stop.
    AppLogger::log(QString::fromUtf8(kRecoveryLine) + serverHost);
    // A failed stop is only logged here, so the second start is attempted even then.
    co_await _rollback(state);
    co_await _startTimed(state, filterMode, config, apps);
    // The second attempt overwrites running and helper, so the checks below judge the latest
    // result. There is no loop: one call sends at most two starts.
    running = co_await _waitUntilWindowsEngineRunning(state);
    if (!running)
      throw VpnChannelException(Code::engineStartFailed, QString::fromUtf8(kRestartFailed),
                                QString::fromUtf8(kRestartFailedTechnical));
    helper = co_await _helperTimed(state, serverHost);
  }
  if (helper.ok) co_return;

  // Stops the engine that runs without a working helper. _rollback only logs its own failure, so
  // the caller gets the helper's error and not the stop's.
  co_await _rollback(state);
  // Still the adapter's exit code here means that the restart above ran and did not help. Any
  // other failing code, from the first attempt or the second, gets the route message.
  if (helper.exitCode == HelperResult::kAdapterUnavailableExitCode) {
    throw VpnChannelException(Code::helperStartFailed, QString::fromUtf8(kAdapterFailed),
                              QString::fromUtf8(kAdapterFailedTechnical), helper.exitCode);
  }
  // The technical text carries the whole result. Exit code 5 without a time-out ends in
  // "exitCode=5, timedOut=false, message=" and the cleaned native message.
  throw VpnChannelException(Code::helperStartFailed, QString::fromUtf8(kRouteFailed),
                            QString::fromUtf8(kRouteFailedTechnical) +
                                QString::number(helper.exitCode) + QStringLiteral(", timedOut=") +
                                Flag(helper.timedOut) + QStringLiteral(", message=") +
                                VpnChannelErrorMapper::_sanitizeNativeText(helper.message),
                            helper.exitCode);
}

// Only sends the start and checks that it was answered without a failure. Taking the lock,
// stopping an older engine and waiting for the new one are left to _startSequence.
QCoro::Task<void> V2RayChannel::_startWinVPN(std::shared_ptr<State> state, QString filterMode,
                                             QString config, QStringList apps) {
  std::exception_ptr failure;
  try {
    // A list of texts: the host refuses a QStringList.
    QVariantList programs;
    for (const QString& app : apps) programs << app;
    const std::optional<QVariant> arguments =
        QVariant(QVariantMap{{QString::fromUtf8(kConfigKey), config},
                             {QString::fromUtf8(kFilterModeKey), filterMode},
                             {QString::fromUtf8(kAppsKey), programs}});
    const QString method = QString::fromUtf8(kStartMethod);
    // The answer's value has no use here; State::call has already thrown if it stands for a
    // failure.
    const QVariant ignored = co_await State::call(state, method, arguments, kStartTimeout);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const VpnChannelException mapped = VpnChannelErrorMapper::_mapError(
      failure, Code::engineStartFailed, QString::fromUtf8(kStartFailed));
  AppLogger::log(VpnChannelErrorMapper::failureLine(QString::fromUtf8(kStartWinVpnOperation),
                                                    mapped, failure));
  throw mapped;
}

// Logs the duration of a successful start only; a failure passes through and has been logged by
// _startWinVPN.
QCoro::Task<void> V2RayChannel::_startTimed(std::shared_ptr<State> state, QString filterMode,
                                            QString config, QStringList apps) {
  QElapsedTimer timer;
  timer.start();
  co_await _startWinVPN(state, filterMode, config, apps);
  AppLogger::log(QStringLiteral("V2RayChannel startWinVPN durationMs=") + Milliseconds(timer));
}

// Polls until the engine reports running or the turns are used up, and returns false instead of
// throwing, so that the caller can word the error for a first start or a restart. An engine that
// is up at the third poll costs two waits, about 1 s plus the calls.
QCoro::Task<bool> V2RayChannel::_waitUntilWindowsEngineRunning(std::shared_ptr<State> state) {
  QElapsedTimer timer;
  timer.start();
  const QString operation = QString::fromUtf8(kIsRunningWinVpnOperation);
  bool running = false;
  for (int poll = 0; poll < kStartPolls && !running; ++poll) {
    // _isRunning turns a failed call into false, so one bad poll does not end the wait.
    // _stopPersistentWindowsService must not use it for the same reason.
    running = co_await _isRunning(state, operation);
    // Also waits after the last poll, so a false result has taken all 8 waits.
    if (!running) co_await State::sleep(state, kStartPollInterval);
  }
  AppLogger::log(QStringLiteral("V2RayChannel waitUntilWindowsEngineRunning durationMs=") +
                 Milliseconds(timer) + QStringLiteral(", running=") + Flag(running));
  co_return running;
}

// Logs every result the helper returns, those with ok false included. Only a thrown failure skips
// the line.
QCoro::Task<HelperResult> V2RayChannel::_helperTimed(std::shared_ptr<State> state,
                                                     QString serverHost) {
  QElapsedTimer timer;
  timer.start();
  HelperResult helper = co_await _runHelper(state, serverHost);
  AppLogger::log(QStringLiteral("V2RayChannel helper start durationMs=") + Milliseconds(timer) +
                 QStringLiteral(", exitCode=") + QString::number(helper.exitCode) +
                 QStringLiteral(", timedOut=") + Flag(helper.timedOut) + QStringLiteral(", ok=") +
                 Flag(helper.ok));
  co_return helper;
}

// For places where another attempt or another error follows: a failed stop is logged and not
// passed on, so it cannot hide what led to the rollback.
QCoro::Task<void> V2RayChannel::_rollback(std::shared_ptr<State> state) {
  try {
    co_await _stopPersistentWindowsService(state);
  } catch (...) {
    AppLogger::log(QString::fromUtf8(kRollbackFailedLine) +
                   VpnChannelErrorMapper::textOf(std::current_exception()));
  }
}

// One stop call without arguments. Its success does not show that the engine is down, which is why
// _stopPersistentWindowsService polls after it.
QCoro::Task<void> V2RayChannel::_stopWinVPN(std::shared_ptr<State> state) {
  std::exception_ptr failure;
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kStopMethod);
    const QVariant ignored = co_await State::call(state, method, none, kStopTimeout);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const VpnChannelException mapped = VpnChannelErrorMapper::_mapError(
      failure, Code::nativeFailure, QString::fromUtf8(kStopFailed));
  AppLogger::log(
      VpnChannelErrorMapper::failureLine(QString::fromUtf8(kStopWinVpnOperation), mapped, failure));
  throw mapped;
}

// Stop, then wait until the engine reports stopped. A failure of a poll's own call passes on as
// it came.
QCoro::Task<void> V2RayChannel::_stopPersistentWindowsService(std::shared_ptr<State> state) {
  co_await _stopWinVPN(state);
  const QString method = QString::fromUtf8(kIsRunningMethod);
  const std::optional<QVariant> none;
  for (int poll = 0; poll < kStopPolls; ++poll) {
    // Calls State::call and not _isRunning, which answers false on failure: here false means
    // stopped, so a lost call would pass for a finished stop.
    const QVariant running = co_await State::call(state, method, none, kIsRunningTimeout);
    // For the same reason an answer that is not a boolean is an error and not a false.
    if (running.metaType().id() != QMetaType::Bool) {
      throw VpnChannelException(Code::invalidNativeResponse, QString::fromUtf8(kStopUnverified));
    }
    // An engine that is already down at the first poll costs no wait at all.
    if (!running.toBool()) co_return;
    co_await State::sleep(state, kStopPollInterval);
  }
  // Reached after 20 answers of true. The state is not read again after the last wait.
  throw VpnChannelException(Code::nativeFailure, QString::fromUtf8(kStopIncomplete),
                            QString::fromUtf8(kStopIncompleteTechnical));
}

// Returns true only because the shared flight carries a bool. Failure travels as an exception, so
// the result is never false.
QCoro::Task<bool> V2RayChannel::_stopUnderLock(std::shared_ptr<State> state) {
  const auto stop = [state] { return _stopPersistentWindowsService(state); };
  co_await state->lock->run(stop);
  co_return true;
}

QCoro::Task<void> V2RayChannel::_safeStopWindows(std::shared_ptr<State> state) {
  // Joins a stop that is still running instead of queueing another behind the lock. If two callers
  // come while one stop runs, the host gets a single stop and both receive its end, an exception
  // included. A flight that has ended but still sits in the slot is replaced.
  std::shared_ptr<StopFlight> flight = state->sharedStop;
  if (!flight || flight->done()) {
    flight = StopFlight::start(_stopUnderLock(state));
    // Stored before the await below, so that callers arriving during the wait find it.
    state->sharedStop = flight;
  }
  std::exception_ptr failure;
  try {
    const bool stopped = co_await flight->result();
    (void)stopped;
  } catch (...) {
    failure = std::current_exception();
  }
  // Whoever sees the end first frees the slot for the next stop.
  if (state->sharedStop == flight) state->sharedStop.reset();
  // Thrown only after the slot has been dealt with, so a failed stop does not stay there for the
  // next caller. The slot is cleared only if it still holds this flight: a later caller may
  // already have put a new one in.
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<HelperResult> V2RayChannel::_runHelper(std::shared_ptr<State> state,
                                                   QString serverHost) {
  std::exception_ptr failure;
  try {
    const std::optional<QVariant> arguments = QVariant(
        QVariantMap{{QString::fromUtf8(kActionKey), QString::fromUtf8(kHelperAction)},
                    {QString::fromUtf8(kServerHostKey), serverHost},
                    {QString::fromUtf8(kReplyTimeoutKey), QString::fromUtf8(kHelperReplyTimeout)}});
    const QString method = QString::fromUtf8(kRunHelperMethod);
    const QVariant value = co_await State::call(state, method, arguments, kRunHelperTimeout);
    // A null answer ends here too, with "null" as the type in the technical text.
    if (!IsMap(value)) {
      throw VpnChannelException(Code::invalidNativeResponse, QString::fromUtf8(kHelperInvalid),
                                QString::fromUtf8(kHelperInvalidTechnical) + KindOf(value));
    }
    HelperResult result = HelperResult::fromMap(value.toMap());
    // The host may answer properly and still report in the message that the service is
    // unavailable. This becomes an exception, so _startSequence ends at once and tries neither a
    // recovery nor a rollback through the same service.
    if (VpnChannelErrorMapper::_isWindowsServiceUnavailableText(result.message)) {
      throw VpnChannelException(Code::serviceUnavailable,
                                QString::fromUtf8(kVpnServiceUnavailableMessage), result.message);
    }
    // A result with ok false is returned, not thrown, because the caller needs its exit code to
    // choose between recovery and rollback.
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  const VpnChannelException mapped = VpnChannelErrorMapper::_mapError(
      failure, Code::helperStartFailed, QString::fromUtf8(kHelperFailed));
  AppLogger::log(
      VpnChannelErrorMapper::failureLine(QString::fromUtf8(kRunHelperOperation), mapped, failure));
  throw mapped;
}

// Never tells "not running" from "could not ask": a failed call is logged and gives false, and an
// answer that is not a boolean gives false without a log line.
QCoro::Task<bool> V2RayChannel::_isRunning(std::shared_ptr<State> state, QString operation) {
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kIsRunningMethod);
    const QVariant running = co_await State::call(state, method, none, kIsRunningTimeout);
    co_return IsBooleanTrue(running);
  } catch (...) {
    AppLogger::log(VpnChannelErrorMapper::nonFatalLine(operation, std::current_exception()));
  }
  co_return false;
}

QCoro::Task<V2RayChannel::TrafficStats> V2RayChannel::_getTrafficStats(
    std::shared_ptr<State> state) {
  // The task is named before it is awaited, as the note on co_await above demands.
  QCoro::Task<std::optional<TrafficStats>> read = _readTrafficStats(std::move(state));
  const std::optional<TrafficStats> stats = co_await std::move(read);
  co_return stats.value_or(TrafficStats{});
}

QCoro::Task<std::optional<V2RayChannel::TrafficStats>> V2RayChannel::_readTrafficStats(
    std::shared_ptr<State> state) {
  std::optional<TrafficStats> stats;
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kTrafficStatsMethod);
    const QVariant value = co_await State::call(state, method, none, kTrafficStatsTimeout);
    // Null is checked apart from other wrong types to get a message of its own in the log. Both
    // end in the handler below, and the caller sees none.
    if (IsNull(value)) {
      throw VpnChannelException(Code::invalidNativeResponse, QString::fromUtf8(kTrafficUnavailable),
                                QString::fromUtf8(kTrafficNullTechnical));
    }
    if (!IsMap(value)) {
      throw TypeError("trafficStats response type=" + KindOf(value).toStdString());
    }
    const QVariantMap counts = value.toMap();
    // A key that is missing counts 0, so a map with only download_bytes 5 gives 5 and 0. A value
    // of the wrong type in either key makes the whole read none.
    stats = TrafficStats{CountOf(counts, kDownloadKey), CountOf(counts, kUploadKey)};
  } catch (...) {
    AppLogger::log(VpnChannelErrorMapper::nonFatalLine(QString::fromUtf8(kTrafficStatsOperation),
                                                       std::current_exception()));
    stats.reset();
  }
  co_return stats;
}

QCoro::Task<std::optional<QVariantMap>> V2RayChannel::_getWindowsTunnelState(
    std::shared_ptr<State> state) {
  std::optional<QVariantMap> tunnel;
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kTunnelStateMethod);
    const QVariant value = co_await State::call(state, method, none, kTunnelStateTimeout);
    // A null answer gives none without a log line, as the host having no tunnel state to give; any
    // other type that is not a map is logged as a failure.
    if (IsMap(value)) {
      tunnel = value.toMap();
    } else if (!IsNull(value)) {
      throw TypeError("tunnelState response type=" + KindOf(value).toStdString());
    }
  } catch (...) {
    AppLogger::log(VpnChannelErrorMapper::nonFatalLine(QString::fromUtf8(kTunnelStateOperation),
                                                       std::current_exception()));
  }
  co_return tunnel;
}

QCoro::Task<bool> V2RayChannel::_isWindowsTunnelReady(std::shared_ptr<State> state) {
  const std::optional<QVariantMap> tunnel = co_await _getWindowsTunnelState(state);
  // No state, a missing key and a value such as 1 all count as not ready.
  co_return tunnel&& IsBooleanTrue(tunnel->value(QString::fromUtf8(kPresentKey))) &&
      IsBooleanTrue(tunnel->value(QString::fromUtf8(kUpKey)));
}

// Unlike getTrafficStats, a failed read is no sample: a 0 would make the next good read look like
// traffic.
QCoro::Task<std::optional<qint64>> V2RayChannel::_downloadBytes(std::shared_ptr<State> state) {
  std::optional<qint64> bytes;
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kTrafficStatsMethod);
    const QVariant value = co_await State::call(state, method, none, kTrafficStatsTimeout);
    if (!IsMap(value)) {
      throw TypeError("trafficStats response type=" + KindOf(value).toStdString());
    }
    const QVariantMap counts = value.toMap();
    // Has to come before CountOf, which would turn a missing counter into 0, the very sample this
    // method must not give. The upload counter is not read, so a bad value there does not spoil
    // the result.
    if (IsNull(counts.value(QString::fromUtf8(kDownloadKey)))) {
      throw TypeError(std::string("trafficStats ") + kDownloadKey + " is missing");
    }
    bytes = CountOf(counts, kDownloadKey);
  } catch (...) {
    AppLogger::log(VpnChannelErrorMapper::nonFatalLine(QString::fromUtf8(kTrafficStatsOperation),
                                                       std::current_exception()));
    bytes.reset();
  }
  co_return bytes;
}

// Gives an empty text for a null answer, a failed call and a text of nothing but white space
// alike, so an empty result does not prove that the engine had no error.
QCoro::Task<QString> V2RayChannel::_getXrayLastError(std::shared_ptr<State> state) {
  QString text;
  try {
    const std::optional<QVariant> none;
    const QString method = QString::fromUtf8(kXrayLastErrorMethod);
    const QVariant value = co_await State::call(state, method, none, kXrayLastErrorTimeout);
    if (value.metaType().id() == QMetaType::QString) {
      text = value.toString().trimmed();
    } else if (!IsNull(value)) {
      throw TypeError("getXrayLastError response type=" + KindOf(value).toStdString());
    }
  } catch (...) {
    AppLogger::log(QString::fromUtf8(kXrayLastErrorFailedLine) +
                   VpnChannelErrorMapper::textOf(std::current_exception()));
    text.clear();
  }
  co_return text;
}

}  // namespace tovi::app
