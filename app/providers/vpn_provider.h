// The single state holder of the VPN connection: what the screens show (each field a property
// with its own change signal, so a tick of the connection clock redraws the time and nothing
// else), the readiness count of the home screen's start-up, the launch check that stops a
// tunnel left running by an earlier run, the saved session state, the connection clock and the
// application's lifecycle state. The other parts of the connection manager are classes of their
// own that this holder owns or is given (the server list, the start and the stop, the temporary
// key session, the per-application settings, the internet watchdog); they change its fields
// through the operations below, and the holder offers their operations under their own names.
// One object per process, on the application's event loop.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "access/vpn_access_check_host.h"
#include "access/vpn_access_pass.h"
#include "access/vpn_start_access_check.h"
#include "exceptions/api_error_mapper.h"
#include "model/apps_filter.h"
#include "model/server_selection.h"
#include "model/user.h"
#include "model/vpn_server.h"
#include "providers/connection_clock.h"
#include "providers/internet_watchdog.h"
#include "providers/temporary_vpn_starter.h"
#include "providers/vpn_connection_start.h"
#include "providers/vpn_connection_stop.h"
#include "providers/vpn_server_source.h"
#include "providers/vpn_session_store.h"
#include "providers/vpn_tunnel_check.h"
#include "providers/watchdog_host.h"
#include "services/api_service.h"
#include "services/apps_filter_host.h"
#include "services/client_error_reporter.h"
#include "services/connection_plan.h"
#include "services/connectivity_monitor.h"
#include "services/device_bootstrap_service.h"
#include "services/direct_internet_check.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"
#include "services/server_list_owner.h"
#include "services/v2ray_channel.h"
#include "services/vpn_lifecycle_lock.h"
#include "utils/clock.h"
#include "utils/flight.h"
#include "utils/time_scale.h"

namespace tovi::channel {
class ChannelMessenger;
}  // namespace tovi::channel

namespace tovi::app {

class AppsFilterSettings;
class DeviceUsageProvider;
class ServerList;
class TemporaryVpnSession;

class VpnProvider : public QObject,
                    public VpnAccessCheckHost,
                    public ServerListOwner,
                    public TemporaryVpnStarter,
                    public AppsFilterHost,
                    public WatchdogHost {
  Q_OBJECT
  Q_PROPERTY(VpnViewState viewState READ viewState NOTIFY viewStateChanged)
  Q_PROPERTY(bool isVpnRunning READ isVpnRunning NOTIFY isVpnRunningChanged)
  Q_PROPERTY(bool startInProgress READ startInProgress NOTIFY startInProgressChanged)
  Q_PROPERTY(bool switchingServer READ switchingServer NOTIFY switchingServerChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(bool appReady READ appReady NOTIFY appReadyChanged)
  // The empty text when there is none.
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  // The record's 33 keys; empty when there is none.
  Q_PROPERTY(QVariantMap currentServer READ currentServerMap NOTIFY currentServerChanged)
  Q_PROPERTY(QVariantMap currentUser READ currentUserMap NOTIFY currentUserChanged)
  Q_PROPERTY(
      tovi::app::ServerSelectionMode selectionMode READ selectionMode NOTIFY selectionModeChanged)
  Q_PROPERTY(QString selectedCountry READ selectedCountryText NOTIFY selectedCountryChanged)
  // Invalid when there is none.
  Q_PROPERTY(QVariant manualPinnedServerId READ manualPinnedServerIdValue NOTIFY
                 manualPinnedServerIdChanged)
  Q_PROPERTY(QString connectionTime READ connectionTime NOTIFY connectionTimeChanged)
  Q_PROPERTY(QString appsFilterMode READ appsFilterMode NOTIFY appsFilterModeChanged)
  Q_PROPERTY(QStringList selectedApps READ selectedApps NOTIFY selectedAppsChanged)

 public:
  // The order is data: the screens turn the position into a text.
  enum class VpnViewState {
    idle,
    loadingServer,
    preparing,
    connecting,
    connected,
    disconnecting,
    reconnectRequired,
    error
  };
  Q_ENUM(VpnViewState)

  // What the holder is made of. The channel and the lock are required; anything else left empty
  // is made from the build's settings.
  struct Parts {
    // The application-wide lifecycle lock and the channel client over it: held together here,
    // so the lock outlives the channel.
    std::shared_ptr<VpnLifecycleLock> lifecycleLock;
    std::shared_ptr<V2RayChannel> channel;
    std::shared_ptr<PreferencesStore> preferences;
    // The holder's own backend service.
    std::shared_ptr<ApiService> apiService;
    std::shared_ptr<const Clock> clock;
    std::unique_ptr<DirectInternetCheck> internetCheck;
    // The connectivity test for the friendly text of a network failure; empty: the shared one.
    ApiErrorMapper::HasInternet hasInternet;
    // The encrypted store of the server list's client ids; empty: the session's (the keychain).
    std::shared_ptr<SecureStore> secureStore;
    // Where the start takes its servers from; empty: the holder's own server list.
    std::shared_ptr<VpnServerSource> serverList;
    // The screens' recent access pass, shared with their access gate.
    std::shared_ptr<VpnAccessPass> accessPass;
    // The device uid that the access request sends; empty: the request fails.
    VpnStartAccessCheck::DeviceUid deviceUid;
    // Empty: over the channel client, with the bundled curl and the build's endpoints.
    std::shared_ptr<VpnTunnelCheck> tunnelCheck;
    std::shared_ptr<DeviceBootstrapService> deviceBootstrap;
    std::shared_ptr<ClientErrorReporter> errorReporter;
    // Empty: the holder's per-application settings.
    VpnConnectionStart::AppRulesSource appRules;
    VpnConnectionStart::FrameDrawn frameDrawn;
    // The watchdog's connectivity changes; empty: the platform's.
    std::shared_ptr<ConnectivityMonitor> connectivity;
    // The watchdog's physical network check; empty: the platform's.
    InternetWatchdog::PhysicalNetworkUp physicalNetworkUp;
    // Shrinks the start's, the stop's and the watchdog's fixed waits in tests.
    TimeScale scale;
    // The watchdog's periods and waits alone; none: as scale.
    std::optional<TimeScale> watchdogScale;
    // The watchdog's running access check's backend limit alone; none: as watchdogScale.
    std::optional<TimeScale> watchdogAccessLimitScale;
    // How often the engine's life is asked while connected; zero: never. Not scaled.
    std::chrono::milliseconds livenessPeriod = kEngineLivenessPeriod;

    // A lock and a channel client over the messenger's "v2ray" channel.
    static Parts forChannel(channel::ChannelMessenger& messenger, TimeScale scale = {});
  };

  explicit VpnProvider(Parts parts, QObject* parent = nullptr);
  ~VpnProvider() override;

  // Screen fields.
  VpnViewState viewState() const { return viewState_; }
  bool isVpnRunning() const { return isVpnRunning_; }
  bool startInProgress() const override { return startInProgress_; }
  bool switchingServer() const { return switchingServer_; }
  // loadingServer, preparing, connecting or disconnecting, or a server change under way.
  bool isBusy() const override;
  bool appReady() const { return appReady_; }
  std::optional<QString> error() const override { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  std::shared_ptr<VpnServer> currentServer() const override { return currentServer_; }
  QVariantMap currentServerMap() const;
  const std::optional<User>& currentUser() const { return currentUser_; }
  QVariantMap currentUserMap() const;
  ServerSelectionMode selectionMode() const { return selectionMode_; }
  const std::optional<QString>& selectedCountry() const { return selectedCountry_; }
  QString selectedCountryText() const { return selectedCountry_.value_or(QString()); }
  const std::optional<std::int64_t>& manualPinnedServerId() const { return manualPinnedServerId_; }
  QVariant manualPinnedServerIdValue() const;
  // The selection as the connection plan reads it.
  ServerSelection serverSelection() const override;
  const QString& connectionTime() const { return connectionTime_; }
  const QString& appsFilterMode() const { return appsFilterMode_; }
  const QStringList& selectedApps() const { return selectedApps_; }

  // Internal fields the other parts read.
  Qt::ApplicationState lifecycleState() const override { return lifecycleState_; }
  bool cancelRequested() const override { return cancelRequested_; }
  std::uint64_t sessionGeneration() const override { return sessionGeneration_; }
  int readinessCount() const { return readinessCount_; }
  // startTime: the running session's start, on both clocks.
  const ConnectionClock& startTime() const override { return startTime_; }
  // The current server's host while the clock runs, "-" otherwise.
  const QString& vpnIp() const { return vpnIp_; }
  bool clockRunning() const { return clockTimer_.isActive(); }
  const std::optional<Clock::Monotonic>& startGraceUntil() const override {
    return startGraceUntil_;
  }

  // The parts.
  const std::shared_ptr<V2RayChannel>& channel() const { return channel_; }
  VpnLifecycleLock& lifecycleLock() const { return *lifecycleLock_; }
  const std::shared_ptr<ApiService>& apiService() const { return apiService_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  ConnectionPlan& connectionPlan() { return *connectionPlan_; }
  DirectInternetCheck& internetCheck() { return *internetCheck_; }
  VpnSessionStore& sessionStore() { return sessionStore_; }
  ServerList& serverList() { return *serverList_; }
  AppsFilterSettings& appsFilterSettings() { return *appsFilterSettings_; }
  TemporaryVpnSession& temporarySession() { return *temporarySession_; }
  const std::shared_ptr<VpnAccessPass>& accessPass() const { return accessPass_; }
  VpnStartAccessCheck& startAccessCheck() { return *startAccessCheck_; }
  const std::shared_ptr<VpnTunnelCheck>& tunnelCheck() const { return tunnelCheck_; }
  VpnConnectionStart& connectionStart() { return *connectionStart_; }
  InternetWatchdog& internetWatchdog() { return *watchdog_; }

  // The one road to a running tunnel; the outcome is in the fields. Never fails.
  QCoro::Task<void> startVpn(std::optional<User> user, std::shared_ptr<VpnServer> server,
                             bool bypassAccessCheckForPlanRecovery) override;
  // With the access check.
  QCoro::Task<void> startVpn(std::optional<User> user, std::shared_ptr<VpnServer> server) override;
  // Back to idle; a failure leaves the error state and passes on.
  QCoro::Task<void> stopVpn(bool keepInternetWatchdog = false, bool userRequested = true) override;
  // Aborts a start under way; never fails.
  QCoro::Task<void> cancelConnection();

  // The internet watchdog: a fresh run for the user (the home screen's start-up, every
  // successful start), and its end (a stop that does not keep it, a cancel).
  void startInternetWatchdog(std::optional<User> user);
  void stopInternetWatchdog();

  // Readiness: the power button waits while a task is open.
  void beginAppReadinessTask();
  // A call with no task open still makes the holder ready.
  void completeAppReadinessTask();

  // The launch check, once at start-up: a tunnel found running is stopped, never adopted; the
  // holder ends idle in every case.
  QCoro::Task<void> getVpnRunning();
  // Made at most once; later callers share the first one's completion. Never fails.
  QCoro::Task<void> _disconnectStaleSessionOnLaunch();

  // The server list's operations.
  QCoro::Task<void> loadServer();
  QCoro::Task<void> loadFastestServer() override;
  QCoro::Task<bool> applyServerSelectionAndConnect(std::optional<QString> country,
                                                   std::shared_ptr<VpnServer> server,
                                                   bool automatic, std::optional<User> user);
  // From the given source when there is one, else from the server list.
  QCoro::Task<VpnServerSource::Servers> getServers();
  QCoro::Task<std::shared_ptr<VpnServer>> _refreshServerForConnection(
      std::shared_ptr<VpnServer> server);

  // The temporary key session's operations.
  QCoro::Task<bool> startTemporaryVpnForKey(std::chrono::seconds duration);
  bool tempSessionActive() const override;

  // The per-application rules as one value: a start takes them once for all its attempts.
  AppsFilter appsFilter() const;

  // The usage counting begins with a connected tunnel and ends with its stop; none: nothing
  // is counted.
  void setDeviceUsageProvider(DeviceUsageProvider* usage);
  DeviceUsageProvider* deviceUsageProvider() const;
  // Not waited for.
  void _beginUsageSession();
  void _endUsageSession();

  void updateCurrentUser(std::optional<User> user);
  void didChangeAppLifecycleState(Qt::ApplicationState state);

  // The native status feed (empty on this platform).
  void startListeningVpnStatus();
  void disposeListener();
  bool listeningVpnStatus() const { return statusSubscription_ != nullptr; }
  // Which subscription is live (its identity alone); none when not listening.
  const bool* statusSubscriptionToken() const { return statusSubscription_.get(); }

  // The operations the other parts share. Each setter notifies only when its field changes.
  // viewState changes only here; error is replaced only when a text is given.
  void _setState(VpnViewState state, std::optional<QString> error = std::nullopt);
  void _setError(std::optional<QString> error);
  void _setVpnRunning(bool running);
  void _setStartInProgress(bool inProgress);
  void _setSwitchingServer(bool switching);
  void _setCurrentServer(std::shared_ptr<VpnServer> server);
  // After the current record changed in place (its latency, a fresh fetch into the same record).
  void _notifyCurrentServerChanged();
  void _setSelection(ServerSelectionMode mode, std::optional<QString> country,
                     std::optional<std::int64_t> pinnedServerId);
  void _setAppsFilterMode(QString mode);
  void _setSelectedApps(QStringList apps);
  // A cancel also ends the tunnel probe now running: the tunnel it probes is being torn down.
  void _setCancelRequested(bool requested);
  // +1 at every start, stop and cancel; the new value.
  std::uint64_t _advanceSessionGeneration() { return ++sessionGeneration_; }
  void _setStartGraceUntil(std::optional<Clock::Monotonic> until) override {
    startGraceUntil_ = until;
  }
  // startTime := now.
  void _setStartTime() { startTime_.start(); }
  // isVpnRunning false, startTime cleared, clock stopped: the tunnel is not running.
  void _resetRunningSession() override;

  void _saveState();
  void _clearState();
  // Cancels a running clock, updates at once, then every second.
  void _startTimer();
  // Cancels the clock; connectionTime "00:00", vpnIp "-".
  void _stopTimer();
  // The clock update: nothing while there is no start.
  void _updateConnectionTime();

  // The userMessage of a VpnChannelException; for anything else the message of the mapped
  // AppException. Never fails.
  QCoro::Task<QString> _friendlyErrorMessage(std::exception_ptr error) override;
  void _logError(const QString& operation, std::exception_ptr error) override;
  void _logError(const QString& operation, std::exception_ptr error,
                 const std::optional<QString>& stack) override;
  // The start's access check refused: not running, the error state with the text.
  void _refuseStart(const QString& message) override;
  // _logError, then the error state with the friendly text.
  QCoro::Task<void> _handleProviderError(std::exception_ptr error, QString operation,
                                         std::optional<QString> stack);

  // What the server list changes: the fields above, published at once.
  void setCurrentServer(std::shared_ptr<VpnServer> server) override;
  // The field alone: the saved state is left as it is.
  void setCurrentUser(std::optional<User> user) override;
  void setServerSelection(ServerSelection selection) override;
  void setSwitchingServer(bool switching) override;
  void setError(QString text) override;
  std::optional<std::int64_t> savedSessionServerId() const override;
  bool isConnected() const override;
  void _setLoadingServer() override;
  void _setServerLoaded() override;
  void _setErrorState(QString text) override;
  void _logError(QString operation, QString error) override;
  // Not waited for.
  void _handleProviderError(std::exception_ptr error, QString operation) override;

  // What the watchdog reads and does.
  bool _isConnectedOrRunning() const override { return isConnected(); }
  bool _isDisconnecting() const override { return viewState_ == VpnViewState::disconnecting; }
  bool _isPreparingOrConnecting() const override {
    return viewState_ == VpnViewState::preparing || viewState_ == VpnViewState::connecting;
  }
  void _setCurrentUser(std::optional<User> user) override { setCurrentUser(std::move(user)); }
  void _setReconnectRequired(std::optional<QString> error) override;
  void _markServerBad(std::int64_t serverId) override;
  QCoro::Task<Json> _fetchAuthoritativeVpnAccess(VpnServer server) override;
  void _reportError(const QString& errorType, const QString& message) override;
  QCoro::Task<std::optional<V2RayChannel::TrafficStats>> _readVpnTrafficStats() override;
  QCoro::Task<bool> _readVpnRunning() override;
  QCoro::Task<QString> _readXrayLastError() override;
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString serverHost) override;
  QCoro::Task<bool> hasRealInternet(bool retryDuringStartup) override;
  // The fields publish themselves; this republishes what may change in place (the current
  // record) or beside the holder (the per-application settings).
  void notifyListeners() override;

  // What the per-application settings ask.
  bool _isTunnelRunning() const override;
  QCoro::Task<void> _restartTunnel(AppsFilter rules) override;

  // "VpnViewState.<name>", as log lines write it; viewStateName gives the name alone.
  static QString toString(VpnViewState state);
  static QString viewStateName(VpnViewState state);

 signals:
  void viewStateChanged();
  void isVpnRunningChanged();
  void startInProgressChanged();
  void switchingServerChanged();
  void isBusyChanged();
  void appReadyChanged();
  void errorChanged();
  void currentServerChanged();
  void currentUserChanged();
  void selectionModeChanged();
  void selectedCountryChanged();
  void manualPinnedServerIdChanged();
  void connectionTimeChanged();
  void appsFilterModeChanged();
  void selectedAppsChanged();

 private:
  // Emits isBusyChanged when the derived value moved.
  void publishBusy(bool before);
  void setConnectionTime(QString text);

  std::shared_ptr<VpnLifecycleLock> lifecycleLock_;
  std::shared_ptr<V2RayChannel> channel_;
  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<ApiService> apiService_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<DirectInternetCheck> internetCheck_;
  ApiErrorMapper::HasInternet hasInternet_;
  // Given for the start; none: the server list.
  std::shared_ptr<VpnServerSource> serverSource_;
  std::shared_ptr<VpnAccessPass> accessPass_;
  std::shared_ptr<VpnTunnelCheck> tunnelCheck_;
  std::shared_ptr<ClientErrorReporter> errorReporter_;
  QPointer<DeviceUsageProvider> deviceUsageProvider_;
  std::unique_ptr<ConnectionPlan> connectionPlan_;
  VpnSessionStore sessionStore_;

  VpnViewState viewState_ = VpnViewState::idle;
  bool isVpnRunning_ = false;
  bool startInProgress_ = false;
  bool switchingServer_ = false;
  bool appReady_ = false;
  std::optional<QString> error_;
  std::shared_ptr<VpnServer> currentServer_;
  std::optional<User> currentUser_;
  ServerSelectionMode selectionMode_ = ServerSelectionMode::automatic;
  std::optional<QString> selectedCountry_;
  std::optional<std::int64_t> manualPinnedServerId_;
  QString connectionTime_;
  QString appsFilterMode_;
  QStringList selectedApps_;

  Qt::ApplicationState lifecycleState_ = Qt::ApplicationActive;
  bool cancelRequested_ = false;
  std::uint64_t sessionGeneration_ = 0;
  int readinessCount_ = 0;
  ConnectionClock startTime_;
  QString vpnIp_;
  QTimer clockTimer_;
  std::optional<Clock::Monotonic> startGraceUntil_;
  std::shared_ptr<Flight<bool>> staleSessionStop_;
  // Cleared to end the subscription's loop.
  std::shared_ptr<bool> statusSubscription_;

  // Last: they go first, so an operation resumed during the holder's destruction finds them gone.
  std::unique_ptr<ServerList> serverList_;
  std::unique_ptr<AppsFilterSettings> appsFilterSettings_;
  std::unique_ptr<VpnStartAccessCheck> startAccessCheck_;
  std::unique_ptr<VpnConnectionStart> connectionStart_;
  std::unique_ptr<VpnConnectionStop> connectionStop_;
  // A child of the holder.
  std::unique_ptr<TemporaryVpnSession> temporarySession_;
  // First to go: its checks resumed afterwards find it gone and touch nothing.
  std::unique_ptr<InternetWatchdog> watchdog_;
};

using VpnViewState = VpnProvider::VpnViewState;

}  // namespace tovi::app
