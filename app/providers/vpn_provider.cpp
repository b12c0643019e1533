/*
 * Keeps the observable state of the VPN connection and passes the work itself to parts it owns:
 * the server list, start, stop, temporary session, tunnel check and watchdog. Those parts call
 * back into the underscore setters, which compare, store and then emit, so a screen hears only
 * about real changes. Coroutines here copy what they need before a wait, then check a QPointer
 * and, where the result would change the state, compare sessionGeneration_ with the value taken
 * earlier. A newer start, stop or cancel therefore wins over an older operation that finishes
 * late. The connection clock is separate: _setStartTime comes first, then _startTimer, and
 * _resetRunningSession undoes both.
 */
#include "providers/vpn_provider.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>

#include <stdexcept>
#include <utility>

#include "exceptions/state_error.h"
#include "providers/device_usage_provider.h"
#include "providers/temporary_vpn_session.h"
#include "providers/windows_tunnel_check.h"
#include "services/apps_filter_settings.h"
#include "services/auth_service.h"
#include "services/server_list.h"
#include "services/settings_preferences_store.h"
#include "services/vpn_channel_error_mapper.h"
#include "services/vpn_channel_exception.h"
#include "utils/app_logger.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kClockInterval = 1s;
constexpr char kClockAtRest[] = "00:00";
constexpr char kNoVpnIp[] = "-";
// Only the value before the constructor body runs; the loaded settings replace it there.
constexpr char kDefaultAppsFilterMode[] = "allow";

constexpr char kLogPrefix[] = "VpnProvider.";
constexpr char kLogFailed[] = " failed: ";
constexpr char kGetVpnRunningOperation[] = "getVpnRunning";
constexpr char kStaleSessionOperation[] = "_disconnectStaleSessionOnLaunch";

// A failure of getVpnRunning gives "VpnProvider.getVpnRunning failed: <error>", and a stack, when
// there is one, begins on the next line of the same entry.
void LogFailureText(const QString& operation, const QString& error,
                    const std::optional<QString>& stack) {
  QString line = QString::fromUtf8(kLogPrefix) + operation + QString::fromUtf8(kLogFailed) + error;
  if (stack) line += QLatin1Char('\n') + *stack;
  AppLogger::log(line);
}

void LogFailure(const QString& operation, std::exception_ptr error,
                const std::optional<QString>& stack) {
  LogFailureText(operation, VpnChannelErrorMapper::textOf(error), stack);
}

// Goes through JSON text because the record and Qt use different JSON types. Text that does not
// parse to an object gives an empty map.
QVariantMap MapOf(const Json& object) {
  return QJsonDocument::fromJson(encodeJson(object)).object().toVariantMap();
}

// The stale-session stop holds the channel, never the holder: it may outlive it.
QCoro::Task<bool> StopStaleSession(std::shared_ptr<V2RayChannel> channel, QString host) {
  try {
    // The host only selects which stop is used and is not passed on: with no current server at
    // launch it is empty and the second branch runs.
    if (!host.isEmpty()) {
      co_await channel->safeStopWindows();
    } else {
      co_await channel->stopNoAnVPN();
    }
  } catch (...) {
    LogFailure(QString::fromUtf8(kStaleSessionOperation), std::current_exception(), std::nullopt);
  }
  // Reached after a logged failure too, so the callers waiting on the shared flight go on with the
  // launch in either case.
  co_return true;
}

// The feed is empty on this platform: the loop ends at once; a status would be ignored.
QCoro::Task<void> ListenVpnStatus(std::shared_ptr<V2RayChannel> channel,
                                  std::shared_ptr<bool> active) {
  // This frame shares ownership of the channel and the flag, so the loop may outlive the holder.
  // Clearing the flag does not interrupt a wait: it is read again only when the next status
  // arrives or the feed ends.
  QCoro::AsyncGenerator<QVariantMap> feed = channel->listenVpnStatus();
  auto status = co_await feed.begin();
  while (*active && status != feed.end()) co_await ++status;
}

}  // namespace

VpnProvider::Parts VpnProvider::Parts::forChannel(channel::ChannelMessenger& messenger,
                                                  TimeScale scale) {
  Parts parts;
  parts.scale = scale;
  parts.lifecycleLock = std::make_shared<VpnLifecycleLock>();
  // The channel client is built on a reference to the lock, so the lock has to exist first and
  // must not be replaced in these parts afterwards.
  parts.channel = std::make_shared<V2RayChannel>(messenger, *parts.lifecycleLock, scale);
  return parts;
}

// Initialisers run in the order the header declares the members, not in the order written here.
// The plan, session store and start time depend on preferences_ and clock_, which are declared
// before them; keep that order when moving fields.
VpnProvider::VpnProvider(Parts parts, QObject* parent)
    : QObject(parent),
      lifecycleLock_(std::move(parts.lifecycleLock)),
      channel_(std::move(parts.channel)),
      preferences_(parts.preferences ? std::move(parts.preferences)
                                     : std::make_shared<SettingsPreferencesStore>()),
      apiService_(parts.apiService ? std::move(parts.apiService) : std::make_shared<ApiService>()),
      clock_(parts.clock ? std::move(parts.clock) : Clock::system()),
      internetCheck_(parts.internetCheck ? std::move(parts.internetCheck)
                                         : std::make_unique<DirectInternetCheck>()),
      hasInternet_(std::move(parts.hasInternet)),
      serverSource_(std::move(parts.serverList)),
      accessPass_(parts.accessPass ? std::move(parts.accessPass)
                                   : std::make_shared<VpnAccessPass>()),
      tunnelCheck_(std::move(parts.tunnelCheck)),
      errorReporter_(parts.errorReporter),
      connectionPlan_(std::make_unique<ConnectionPlan>(
          preferences_,
          [self = QPointer<VpnProvider>(this)] {
            // The plan asks for the selection at each use instead of keeping a copy, and gets a
            // default selection once the holder is gone.
            return self ? self->serverSelection() : ServerSelection{};
          },
          [clock = clock_] { return clock->monotonicNow(); },
          [clock = clock_] { return clock->localNow(); })),
      sessionStore_(preferences_),
      connectionTime_(QString::fromUtf8(kClockAtRest)),
      appsFilterMode_(QString::fromUtf8(kDefaultAppsFilterMode)),
      startTime_(clock_),
      vpnIp_(QString::fromUtf8(kNoVpnIp)) {
  // Both are checked before the parts below are built, since those call through the holder and the
  // default tunnel check takes the channel. Throwing here means the destructor body does not run;
  // the members already built are still released.
  if (!lifecycleLock_ || !channel_) {
    throw std::invalid_argument("VpnProvider needs the lifecycle lock and the channel client");
  }
  serverList_ = std::make_unique<ServerList>(
      *this, apiService_, preferences_,
      parts.secureStore ? std::move(parts.secureStore) : AuthService::shared()->store(), clock_);
  appsFilterSettings_ = std::make_unique<AppsFilterSettings>(preferences_, *this);
  // Before any screen reads them: no notification.
  const AppsFilter rules = appsFilterSettings_->loadSettings().settings;
  appsFilterMode_ = rules.appsFilterMode;
  selectedApps_ = rules.selectedApps;
  // The reporter was copied, not moved, into errorReporter_, because the tunnel check and the
  // start below need it as well.
  const std::shared_ptr<ClientErrorReporter> reporter = parts.errorReporter;
  if (!tunnelCheck_) {
    // The callback owns the reporter and does not capture the holder, so it can still report after
    // the holder is destroyed.
    tunnelCheck_ = std::make_shared<WindowsTunnelCheck>(
        channel_, [reporter](const QString& errorType, const QString& message) {
          if (reporter) reporter->report(errorType, message);
        });
  }
  VpnStartAccessCheck::DeviceUid deviceUid = std::move(parts.deviceUid);
  if (!deviceUid) {
    deviceUid = []() -> QCoro::Task<QString> {
      throw StateError("VpnProvider has no device identity for the access check");
      // Never reached, but it makes the lambda a coroutine: the error is then stored in the task
      // and appears where the caller awaits it, not at the call itself.
      co_return QString();
    };
  }
  startAccessCheck_ =
      std::make_unique<VpnStartAccessCheck>(*this, apiService_, std::move(deviceUid), accessPass_);
  connectionStart_ = std::make_unique<VpnConnectionStart>(
      *this, VpnConnectionStart::Parts{preferences_, std::move(parts.deviceBootstrap), reporter,
                                       std::move(parts.appRules), std::move(parts.frameDrawn),
                                       parts.scale});
  // The stop works on the start object by reference, so the start is created first; the header
  // declares it first too, so it is destroyed after the stop.
  connectionStop_ = std::make_unique<VpnConnectionStop>(*this, *connectionStart_, parts.scale);
  temporarySession_ = std::make_unique<TemporaryVpnSession>(*this, *this, parts.scale);
  // The scales fall back in a chain: the access limit takes the watchdog's scale, and the watchdog
  // takes the general one. With only scale given, all three are equal.
  const TimeScale watchdogScale = parts.watchdogScale.value_or(parts.scale);
  std::shared_ptr<ConnectivityMonitor> connectivity = std::move(parts.connectivity);
  if (!connectivity) connectivity = std::make_shared<ConnectivityMonitor>(watchdogScale);
  watchdog_ = std::make_unique<InternetWatchdog>(*this, std::move(connectivity), clock_,
                                                 std::move(parts.physicalNetworkUp), watchdogScale);
  watchdog_->setLivenessPeriod(parts.livenessPeriod);
  watchdog_->setAccessLimitScale(parts.watchdogAccessLimitScale.value_or(watchdogScale));
  // Qt's default coarse timer may be off by 5 percent, which is 50 ms on this one-second tick and
  // could show as uneven seconds.
  clockTimer_.setTimerType(Qt::PreciseTimer);
  clockTimer_.setInterval(kClockInterval);
  connect(&clockTimer_, &QTimer::timeout, this, &VpnProvider::_updateConnectionTime);
  // Under a plain QCoreApplication the cast gives null and nothing is connected; lifecycleState_
  // then stays active unless didChangeAppLifecycleState is called directly.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this,
            &VpnProvider::didChangeAppLifecycleState);
  }
}

// The status loop can outlive this object, so its shared flag is cleared while the members still
// exist.
VpnProvider::~VpnProvider() {
  disposeListener();
}

// Derived from two fields, viewState_ and switchingServer_. Code that writes either one must read
// this value before the write and hand it to publishBusy afterwards, or isBusyChanged is missed.
bool VpnProvider::isBusy() const {
  switch (viewState_) {
    case VpnViewState::loadingServer:
    case VpnViewState::preparing:
    case VpnViewState::connecting:
    case VpnViewState::disconnecting:
      return true;
    default:
      return switchingServer_;
  }
}

QVariantMap VpnProvider::currentServerMap() const {
  return currentServer_ ? MapOf(currentServer_->toJson()) : QVariantMap();
}

QVariantMap VpnProvider::currentUserMap() const {
  return currentUser_ ? MapOf(currentUser_->toJson()) : QVariantMap();
}

QVariant VpnProvider::manualPinnedServerIdValue() const {
  // QVariant has no constructor for every type std::int64_t may stand for, hence the explicit
  // qlonglong. An invalid value keeps "no pin" distinct from a pinned id of 0.
  return manualPinnedServerId_ ? QVariant(static_cast<qlonglong>(*manualPinnedServerId_))
                               : QVariant();
}

ServerSelection VpnProvider::serverSelection() const {
  return {selectionMode_, selectedCountry_, manualPinnedServerId_};
}

// Tasks may overlap, and only the edges are announced. Two begins and two completions take the
// count through 1, 2, 1, 0, and appReady becomes true only at the final 0.
void VpnProvider::beginAppReadinessTask() {
  ++readinessCount_;
  if (!appReady_) return;
  appReady_ = false;
  emit appReadyChanged();
}

void VpnProvider::completeAppReadinessTask() {
  // Without the guard an extra completion would take the count to -1, and the next begun task
  // would bring it back to 0 while still open.
  if (readinessCount_ > 0) --readinessCount_;
  if (readinessCount_ != 0 || appReady_) return;
  appReady_ = true;
  emit appReadyChanged();
}

QCoro::Task<void> VpnProvider::getVpnRunning() {
  QPointer<VpnProvider> self(this);
  const std::shared_ptr<V2RayChannel> channel = channel_;
  // Taken before the first wait. If a start moves the generation from 0 to 1 while the channel
  // answers, the comparison below fails and the new session is not reset to idle.
  const std::uint64_t session = sessionGeneration_;
  try {
    const bool running = co_await channel->getVpnRunning();
    if (!self) co_return;
    // Not running, but the last run ended while connected: its service may have died with the
    // routes and the DNS set. The stop starts it, and its start-up removes them.
    const bool staleSession = self->sessionStore_.savedRunning();
    // The saved mark is read before anything clears it, and either sign is enough: a tunnel that
    // answers, or a record of one that was never closed.
    if (running || staleSession) co_await self->_disconnectStaleSessionOnLaunch();
    if (!self) co_return;
    // Cleared only after the stop has finished. If the running query throws, this line is skipped
    // and the mark is not cleared here.
    if (staleSession) self->_clearState();
  } catch (...) {
    if (self) self->_logError(QString::fromUtf8(kGetVpnRunningOperation), std::current_exception());
  }
  // A start made meanwhile is not the stale session: it keeps its state.
  if (!self || self->sessionGeneration_ != session) co_return;
  // A session found running at launch is never adopted.
  self->_resetRunningSession();
  self->_setState(VpnViewState::idle);
}

// The flight is created by the first call and is not reset here, so a later call awaits the same
// result even after it has completed. The host is likewise the one known at the first call.
QCoro::Task<void> VpnProvider::_disconnectStaleSessionOnLaunch() {
  if (!staleSessionStop_) {
    const std::shared_ptr<V2RayChannel> channel = channel_;
    const QString host = currentServer_ ? currentServer_->host : QString();
    staleSessionStop_ =
        Flight<bool>::start([channel, host] { return StopStaleSession(channel, host); });
  }
  // A local reference keeps the flight alive through the wait even if the holder is destroyed
  // meanwhile.
  const std::shared_ptr<Flight<bool>> flight = staleSessionStop_;
  const bool stopped = co_await flight->result();
  (void)stopped;
}

// This and the short forwarders below are not coroutines: they return the part's own task, so they
// touch no holder field after the call.
QCoro::Task<void> VpnProvider::startVpn(std::optional<User> user, std::shared_ptr<VpnServer> server,
                                        bool bypassAccessCheckForPlanRecovery) {
  return connectionStart_->startVpn(std::move(user), std::move(server),
                                    bypassAccessCheckForPlanRecovery);
}

QCoro::Task<void> VpnProvider::startVpn(std::optional<User> user,
                                        std::shared_ptr<VpnServer> server) {
  return startVpn(std::move(user), std::move(server), false);
}

QCoro::Task<void> VpnProvider::stopVpn(bool keepInternetWatchdog, bool userRequested) {
  return connectionStop_->stopVpn(keepInternetWatchdog, userRequested);
}

QCoro::Task<void> VpnProvider::cancelConnection() {
  return connectionStop_->cancelConnection();
}

void VpnProvider::startInternetWatchdog(std::optional<User> user) {
  watchdog_->startInternetWatchdog(std::move(user));
}

void VpnProvider::stopInternetWatchdog() {
  watchdog_->stopInternetWatchdog();
}

QCoro::Task<void> VpnProvider::loadServer() {
  return serverList_->loadServer();
}

QCoro::Task<void> VpnProvider::loadFastestServer() {
  return serverList_->loadFastestServer();
}

QCoro::Task<bool> VpnProvider::applyServerSelectionAndConnect(std::optional<QString> country,
                                                              std::shared_ptr<VpnServer> server,
                                                              bool automatic,
                                                              std::optional<User> user) {
  return serverList_->applyServerSelectionAndConnect(std::move(country), std::move(server),
                                                     automatic, std::move(user));
}

QCoro::Task<VpnServerSource::Servers> VpnProvider::getServers() {
  return serverSource_ ? serverSource_->getServers() : serverList_->getServers();
}

QCoro::Task<std::shared_ptr<VpnServer>> VpnProvider::_refreshServerForConnection(
    std::shared_ptr<VpnServer> server) {
  // Uses the same choice as getServers, so a record is refreshed by the source that listed it.
  return serverSource_ ? serverSource_->_refreshServerForConnection(std::move(server))
                       : serverList_->_refreshServerForConnection(std::move(server));
}

QCoro::Task<bool> VpnProvider::startTemporaryVpnForKey(std::chrono::seconds duration) {
  return temporarySession_->startTemporaryVpnForKey(duration);
}

bool VpnProvider::tempSessionActive() const {
  return temporarySession_->tempSessionActive();
}

AppsFilter VpnProvider::appsFilter() const {
  return appsFilterSettings_->appsFilter();
}

void VpnProvider::setDeviceUsageProvider(DeviceUsageProvider* usage) {
  deviceUsageProvider_ = usage;
}

DeviceUsageProvider* VpnProvider::deviceUsageProvider() const {
  return deviceUsageProvider_;
}

void VpnProvider::_beginUsageSession() {
  // The pointer is a QPointer: a usage provider deleted elsewhere reads as null, and counting
  // simply stops.
  if (deviceUsageProvider_) deviceUsageProvider_->beginSession();
}

void VpnProvider::_endUsageSession() {
  if (deviceUsageProvider_) deviceUsageProvider_->endSession();
}

void VpnProvider::updateCurrentUser(std::optional<User> user) {
  // Compared before the move, which leaves the argument unusable. The save below does not depend
  // on the result: a connected session is written even when the user is the same.
  const bool changed = user != currentUser_;
  currentUser_ = std::move(user);
  if (isVpnRunning_ || viewState_ == VpnViewState::connected) _saveState();
  if (changed) emit currentUserChanged();
}

void VpnProvider::didChangeAppLifecycleState(Qt::ApplicationState state) {
  lifecycleState_ = state;
}

void VpnProvider::startListeningVpnStatus() {
  if (statusSubscription_) return;
  // Each subscription gets its own flag. Reusing one would revive an earlier loop that was told to
  // end but is still waiting for its next status.
  statusSubscription_ = std::make_shared<bool>(true);
  // The task is dropped on purpose; the coroutine goes on by itself and owns what it uses.
  ListenVpnStatus(channel_, statusSubscription_);
}

void VpnProvider::disposeListener() {
  if (!statusSubscription_) return;
  *statusSubscription_ = false;
  statusSubscription_.reset();
}

void VpnProvider::_setState(VpnViewState state, std::optional<QString> error) {
  // The busy value must be read before viewState_ changes. Going from idle to connecting gives
  // false then true and one isBusyChanged; going from connecting to disconnecting stays true and
  // emits none.
  const bool busy = isBusy();
  if (state != viewState_) {
    viewState_ = state;
    emit viewStateChanged();
  }
  if (error) _setError(std::move(error));
  publishBusy(busy);
}

void VpnProvider::_setError(std::optional<QString> error) {
  // No error and an empty text are different values here, so moving between them emits although
  // errorText() is empty for both.
  if (error == error_) return;
  error_ = std::move(error);
  emit errorChanged();
}

void VpnProvider::_setVpnRunning(bool running) {
  if (running == isVpnRunning_) return;
  isVpnRunning_ = running;
  emit isVpnRunningChanged();
}

void VpnProvider::_setStartInProgress(bool inProgress) {
  if (inProgress == startInProgress_) return;
  startInProgress_ = inProgress;
  emit startInProgressChanged();
}

void VpnProvider::_setSwitchingServer(bool switching) {
  if (switching == switchingServer_) return;
  const bool busy = isBusy();
  switchingServer_ = switching;
  emit switchingServerChanged();
  publishBusy(busy);
}

void VpnProvider::_setCurrentServer(std::shared_ptr<VpnServer> server) {
  // Compares the pointers, not the records: another object with equal contents is announced, while
  // an edit inside the same object is not and needs _notifyCurrentServerChanged.
  if (server == currentServer_) return;
  currentServer_ = std::move(server);
  emit currentServerChanged();
}

void VpnProvider::_notifyCurrentServerChanged() {
  emit currentServerChanged();
}

// Mode, country and pin are stored and announced one after another, so a slot on the first signal
// still reads the earlier country and pin.
void VpnProvider::_setSelection(ServerSelectionMode mode, std::optional<QString> country,
                                std::optional<std::int64_t> pinnedServerId) {
  if (mode != selectionMode_) {
    selectionMode_ = mode;
    emit selectionModeChanged();
  }
  if (country != selectedCountry_) {
    selectedCountry_ = std::move(country);
    emit selectedCountryChanged();
  }
  if (pinnedServerId != manualPinnedServerId_) {
    manualPinnedServerId_ = pinnedServerId;
    emit manualPinnedServerIdChanged();
  }
}

void VpnProvider::_setAppsFilterMode(QString mode) {
  if (mode == appsFilterMode_) return;
  appsFilterMode_ = std::move(mode);
  emit appsFilterModeChanged();
}

void VpnProvider::_setSelectedApps(QStringList apps) {
  if (apps == selectedApps_) return;
  selectedApps_ = std::move(apps);
  emit selectedAppsChanged();
}

void VpnProvider::_setCancelRequested(bool requested) {
  cancelRequested_ = requested;
  // Only raising the request aborts probes; lowering it for a new start leaves them alone.
  if (requested && tunnelCheck_) tunnelCheck_->abortRunningProbes();
}

// The start time is cleared before the clock texts are reset, so a later clock update finds no
// start and cannot overwrite "00:00". The saved session is not touched: that takes _clearState or
// _saveState.
void VpnProvider::_resetRunningSession() {
  _setVpnRunning(false);
  startTime_.clear();
  _stopTimer();
}

// vpnIp_ is filled by the clock update, so a save made after a reset but before _startTimer
// records "-". Without a current server the server id stays unset.
void VpnProvider::_saveState() {
  VpnSessionStore::Session session;
  session.running = isVpnRunning_;
  session.startTimeMs = startTime_.startStampMs();
  if (currentServer_) session.serverId = currentServer_->id;
  session.vpnIp = vpnIp_;
  sessionStore_.save(session);
}

void VpnProvider::_clearState() {
  sessionStore_.clear();
}

void VpnProvider::_startTimer() {
  clockTimer_.stop();
  // QTimer fires first after a full interval; this call shows the time and sets vpnIp_ without
  // that second's delay. It does nothing unless _setStartTime was called before.
  _updateConnectionTime();
  clockTimer_.start();
}

void VpnProvider::_stopTimer() {
  clockTimer_.stop();
  setConnectionTime(QString::fromUtf8(kClockAtRest));
  vpnIp_ = QString::fromUtf8(kNoVpnIp);
}

void VpnProvider::_updateConnectionTime() {
  // Elapsed time is read from the start stamp, not counted in ticks, so late or missed ticks do
  // not add up to an error.
  const std::optional<std::chrono::milliseconds> elapsed = startTime_.elapsed();
  if (!elapsed) return;
  // Set again on each tick, so a change of the current server reaches vpnIp_ within about a
  // second.
  vpnIp_ = currentServer_ ? currentServer_->host : QString::fromUtf8(kNoVpnIp);
  setConnectionTime(ConnectionClock::elapsedText(*elapsed));
}

QCoro::Task<QString> VpnProvider::_friendlyErrorMessage(std::exception_ptr error) {
  // Carried out of the try block because C++ does not allow co_await inside a handler, and the
  // mapping below has to wait.
  std::optional<QString> channelMessage;
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer must not be
    // rethrown, so it skips this and goes to the mapper.
    if (error) std::rethrow_exception(error);
  } catch (const VpnChannelException& failure) {
    channelMessage = failure.userMessage();
  } catch (...) {
  }
  if (channelMessage) co_return *channelMessage;
  // Nothing of the holder is touched after the wait.
  const ApiErrorMapper::HasInternet hasInternet = hasInternet_;
  const AppException mapped = co_await ApiErrorMapper::map(error, hasInternet);
  co_return mapped.message();
}

void VpnProvider::_logError(const QString& operation, std::exception_ptr error) {
  LogFailure(operation, error, std::nullopt);
}

void VpnProvider::_logError(const QString& operation, std::exception_ptr error,
                            const std::optional<QString>& stack) {
  LogFailure(operation, error, stack);
}

void VpnProvider::_refuseStart(const QString& message) {
  // Reset first, so a slot on the error state already finds isVpnRunning false and the clock at
  // rest.
  _resetRunningSession();
  _setState(VpnViewState::error, message);
}

QCoro::Task<void> VpnProvider::_handleProviderError(std::exception_ptr error, QString operation,
                                                    std::optional<QString> stack) {
  // Logged before the wait, so the failure is on record even if its text is later dropped. With
  // generation 4 at the error and a cancel making it 5, only the log line remains.
  _logError(operation, error, stack);
  QPointer<VpnProvider> self(this);
  const std::uint64_t session = sessionGeneration_;
  const QString message = co_await _friendlyErrorMessage(error);
  // The text may take a connectivity test: a start, stop or cancel since keeps its own state.
  if (!self || self->sessionGeneration_ != session) co_return;
  // Changes the view state and the text only. isVpnRunning_ keeps its value, so isConnected() can
  // still be true in the error state.
  self->_setState(VpnViewState::error, message);
}

void VpnProvider::setCurrentServer(std::shared_ptr<VpnServer> server) {
  _setCurrentServer(std::move(server));
}

void VpnProvider::setCurrentUser(std::optional<User> user) {
  if (user == currentUser_) return;
  currentUser_ = std::move(user);
  emit currentUserChanged();
}

void VpnProvider::setServerSelection(ServerSelection selection) {
  _setSelection(selection.mode, std::move(selection.selectedCountry),
                selection.manualPinnedServerId);
}

void VpnProvider::setSwitchingServer(bool switching) {
  _setSwitchingServer(switching);
}

// The text converts to a filled optional, so this path can store an empty text but cannot remove
// the error.
void VpnProvider::setError(QString text) {
  _setError(std::move(text));
}

std::optional<std::int64_t> VpnProvider::savedSessionServerId() const {
  return sessionStore_.savedServerId();
}

// Either sign is enough: while disconnecting, the answer stays true until isVpnRunning_ is
// lowered.
bool VpnProvider::isConnected() const {
  return viewState_ == VpnViewState::connected || isVpnRunning_;
}

void VpnProvider::_setLoadingServer() {
  _setState(VpnViewState::loadingServer);
}

// Connected is kept; every other state, error included, becomes idle. No text is passed, so an
// earlier error text stays.
void VpnProvider::_setServerLoaded() {
  _setState(viewState_ == VpnViewState::connected ? VpnViewState::connected : VpnViewState::idle);
}

void VpnProvider::_setErrorState(QString text) {
  _setState(VpnViewState::error, std::move(text));
}

void VpnProvider::_logError(QString operation, QString error) {
  LogFailureText(operation, error, std::nullopt);
}

// The third argument in the call below selects the coroutine overload; without it this method
// would call itself.
void VpnProvider::_handleProviderError(std::exception_ptr error, QString operation) {
  // Not waited for: the holder is checked after its wait.
  _handleProviderError(std::move(error), std::move(operation), std::nullopt);
}

// The rule setters emit only on a difference, but the server signal is sent unconditionally,
// because a record edited in place cannot be told from an unchanged one.
void VpnProvider::notifyListeners() {
  const AppsFilter rules = appsFilter();
  _setAppsFilterMode(rules.appsFilterMode);
  _setSelectedApps(rules.selectedApps);
  emit currentServerChanged();
}

void VpnProvider::_setReconnectRequired(std::optional<QString> error) {
  _setState(VpnViewState::reconnectRequired, std::move(error));
}

void VpnProvider::_markServerBad(std::int64_t serverId) {
  connectionPlan_->_markServerBad(serverId);
}

QCoro::Task<Json> VpnProvider::_fetchAuthoritativeVpnAccess(VpnServer server) {
  return startAccessCheck_->_fetchAuthoritativeVpnAccess(std::move(server));
}

void VpnProvider::_reportError(const QString& errorType, const QString& message) {
  if (errorReporter_) errorReporter_->report(errorType, message);
}

QCoro::Task<std::optional<V2RayChannel::TrafficStats>> VpnProvider::_readVpnTrafficStats() {
  return channel_->readTrafficStats();
}

// Asks the channel only. Unlike getVpnRunning above, it changes no field and stops nothing.
QCoro::Task<bool> VpnProvider::_readVpnRunning() {
  return channel_->getVpnRunning();
}

QCoro::Task<QString> VpnProvider::_readXrayLastError() {
  return channel_->getXrayLastError();
}

QCoro::Task<bool> VpnProvider::checkWindowsTunnelWatchdog(QString serverHost) {
  return tunnelCheck_->checkWindowsTunnelWatchdog(std::move(serverHost));
}

QCoro::Task<bool> VpnProvider::hasRealInternet(bool retryDuringStartup) {
  return internetCheck_->hasRealInternet(retryDuringStartup);
}

// A server is required as well, since a restart needs a record to start again.
bool VpnProvider::_isTunnelRunning() const {
  return currentServer_ && isConnected();
}

QCoro::Task<void> VpnProvider::_restartTunnel(AppsFilter rules) {
  QPointer<VpnProvider> self(this);
  // The screens show the rules the new tunnel is started with.
  _setAppsFilterMode(std::move(rules.appsFilterMode));
  _setSelectedApps(std::move(rules.selectedApps));
  // The defaults apply: the watchdog is ended too and the stop counts as the user's. If the stop
  // throws, the start below is not reached.
  QCoro::Task<void> stop = stopVpn();
  co_await std::move(stop);
  if (!self) co_return;
  // Read after the stop, so a user or server changed during the wait is the one started. The
  // two-argument start runs the access check again.
  std::optional<User> user = self->currentUser_;
  std::shared_ptr<VpnServer> server = self->currentServer_;
  QCoro::Task<void> start = self->startVpn(std::move(user), std::move(server));
  co_await std::move(start);
}

QString VpnProvider::toString(VpnViewState state) {
  return QStringLiteral("VpnViewState.") + viewStateName(state);
}

QString VpnProvider::viewStateName(VpnViewState state) {
  // The name comes from the enumerator itself through Q_ENUM, so idle gives "idle" and renaming an
  // enumerator changes the log text. A value outside the enum gives an empty name.
  return QString::fromLatin1(
      QMetaEnum::fromType<VpnViewState>().valueToKey(static_cast<int>(state)));
}

void VpnProvider::publishBusy(bool before) {
  if (isBusy() != before) emit isBusyChanged();
}

void VpnProvider::setConnectionTime(QString text) {
  // A tick that produces the same text emits nothing.
  if (text == connectionTime_) return;
  connectionTime_ = std::move(text);
  emit connectionTimeChanged();
}

}  // namespace tovi::app
