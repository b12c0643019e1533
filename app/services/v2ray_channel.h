// The application's only road to the tunnel: the calls on the method channel "v2ray" that the
// host forwards to the service, their time-outs, what is taken from each answer, the start
// sequence with its stop-and-wait, rollback and one local retry, and the shared stop, all
// under the application-wide lifecycle lock. One object per process, owned by whoever creates
// it; a call still running when it goes ends at its next step without touching it.
#pragma once

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "services/helper_result.h"
#include "services/tunnel_probe_channel.h"
#include "utils/time_scale.h"

namespace tovi::channel {
class ChannelMessenger;
}  // namespace tovi::channel

namespace tovi::app {

class VpnLifecycleLock;

class V2RayChannel : public TunnelProbeChannel {
 public:
  // The tunnel interface's counters since the latest start.
  struct TrafficStats {
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;
  };

  // Calls go through the messenger's channel "v2ray"; the lock must outlive this object.
  V2RayChannel(channel::ChannelMessenger& messenger, VpnLifecycleLock& lock, TimeScale scale = {});
  V2RayChannel(const V2RayChannel&) = delete;
  V2RayChannel& operator=(const V2RayChannel&) = delete;
  ~V2RayChannel() override;

  // The whole start sequence under the lifecycle lock: completes when the engine runs and its
  // routes are set; throws a VpnChannelException otherwise.
  QCoro::Task<void> startVpnMethod(QString filterMode, QString config, QStringList apps,
                                   QString serverHost);
  // One "start" call.
  QCoro::Task<void> startWinVPN(QString filterMode, QString config, QStringList apps);
  // One "stop" call each.
  QCoro::Task<void> stopWinVPN();
  QCoro::Task<void> stopNoAnVPN();
  // The shared stop: stop and wait until stopped under the lifecycle lock; concurrent callers
  // share one stop and its outcome. A failure of the stop-wait's own "isRunning" call passes on
  // unmapped.
  QCoro::Task<void> safeStopWindows();
  QCoro::Task<void> safeStopDesktop();
  // One "runHelper" call; a result that is not ok is returned, not thrown.
  QCoro::Task<HelperResult> runHelper(QString serverHost);

  // The readers never fail: a failure is logged and gives the neutral answer.
  QCoro::Task<bool> isRunningWinVPN() override;
  QCoro::Task<bool> getVpnRunning();
  QCoro::Task<TrafficStats> getTrafficStats();
  // The same, but none when the read fails: for a sample of the counters, where a 0 in place of
  // a failed read would make the next good read look like traffic.
  QCoro::Task<std::optional<TrafficStats>> readTrafficStats();
  QCoro::Task<std::optional<QVariantMap>> getWindowsTunnelState();
  QCoro::Task<bool> isWindowsTunnelReady() override;
  // The tunnel's download counter; none when the read fails or gives no number.
  QCoro::Task<std::optional<qint64>> _windowsTunnelDownloadBytes() override;
  // The proxy core's last error text, trimmed; the empty text when there is none.
  QCoro::Task<QString> getXrayLastError();

  // Probe and timing lines for the service's native log; nobody waits, every failure is ignored.
  void _recordWindowsProbe(const QString& message) override;
  void recordWindowsConnectionTiming(const QString& text);

  // The native status feed: empty on this platform, it ends at once.
  QCoro::AsyncGenerator<QVariantMap> listenVpnStatus();

 private:
  struct State;

  static QCoro::Task<void> _startVpnMethod(std::shared_ptr<State> state, QString filterMode,
                                           QString config, QStringList apps, QString serverHost);
  static QCoro::Task<void> _startSequence(std::shared_ptr<State> state, QString filterMode,
                                          QString config, QStringList apps, QString serverHost);
  static QCoro::Task<void> _startWinVPN(std::shared_ptr<State> state, QString filterMode,
                                        QString config, QStringList apps);
  static QCoro::Task<void> _startTimed(std::shared_ptr<State> state, QString filterMode,
                                       QString config, QStringList apps);
  static QCoro::Task<bool> _waitUntilWindowsEngineRunning(std::shared_ptr<State> state);
  static QCoro::Task<HelperResult> _helperTimed(std::shared_ptr<State> state, QString serverHost);
  static QCoro::Task<void> _rollback(std::shared_ptr<State> state);
  static QCoro::Task<void> _stopWinVPN(std::shared_ptr<State> state);
  static QCoro::Task<void> _stopPersistentWindowsService(std::shared_ptr<State> state);
  static QCoro::Task<bool> _stopUnderLock(std::shared_ptr<State> state);
  static QCoro::Task<void> _safeStopWindows(std::shared_ptr<State> state);
  static QCoro::Task<HelperResult> _runHelper(std::shared_ptr<State> state, QString serverHost);
  static QCoro::Task<bool> _isRunning(std::shared_ptr<State> state, QString operation);
  static QCoro::Task<TrafficStats> _getTrafficStats(std::shared_ptr<State> state);
  static QCoro::Task<std::optional<TrafficStats>> _readTrafficStats(std::shared_ptr<State> state);
  static QCoro::Task<std::optional<QVariantMap>> _getWindowsTunnelState(
      std::shared_ptr<State> state);
  static QCoro::Task<bool> _isWindowsTunnelReady(std::shared_ptr<State> state);
  static QCoro::Task<std::optional<qint64>> _downloadBytes(std::shared_ptr<State> state);
  static QCoro::Task<QString> _getXrayLastError(std::shared_ptr<State> state);

  // Shared with the calls still running, which hold no pointer to this object.
  std::shared_ptr<State> state_;
};

}  // namespace tovi::app
