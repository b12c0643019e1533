// What the tunnel probe asks of the "v2ray" channel: the adapter's state, the engine's state, the
// tunnel's download counter, and the road of its lines into the service's native log. The
// channel client implements it; the readers never fail.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tovi::app {

class TunnelProbeChannel {
 public:
  virtual ~TunnelProbeChannel() = default;

  // "tunnelState" answered with `present` and `up` both true; any failure is false.
  virtual QCoro::Task<bool> isWindowsTunnelReady() = 0;
  // "isRunning" answered true; any failure is false.
  virtual QCoro::Task<bool> isRunningWinVPN() = 0;
  // "trafficStats"' `download_bytes`. A failed or unusable read is none, never 0: a 0 would make
  // the next good read look like traffic.
  virtual QCoro::Task<std::optional<qint64>> _windowsTunnelDownloadBytes() = 0;
  // A line for the service's native log through "logConnectionProbe"; nobody waits for it.
  virtual void _recordWindowsProbe(const QString& message) = 0;
};

}  // namespace tovi::app
