// What the connection start and the watchdog ask of the tunnel probe: does the tunnel really
// carry internet traffic? The probe is a class of its own, owned by VpnProvider, that
// implements this.
#pragma once

#include <QCoroTask>
#include <QString>

namespace tovi::app {

class VpnTunnelCheck {
 public:
  struct Result {
    bool ok = false;
    // Why the probe failed; empty on success. The start's failure report carries it.
    QString detail;
  };

  virtual ~VpnTunnelCheck() = default;

  // The strict probe after a start.
  virtual QCoro::Task<Result> checkWindowsTunnel(QString serverHost) = 0;
  // The probe while connected.
  virtual QCoro::Task<bool> checkWindowsTunnelWatchdog(QString serverHost) = 0;
  // Ends every probe now running, each with a failure (a cancel or stop tears the tunnel down);
  // later probes run as usual.
  virtual void abortRunningProbes() {}
};

}  // namespace tovi::app
