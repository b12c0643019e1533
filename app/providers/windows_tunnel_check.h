// The tunnel check over the strict probe: a fresh probe for every check, on the "v2ray" channel
// client as the probe's channel. Probes still running when this object goes run on to their end
// on what they share.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

#include "providers/vpn_tunnel_check.h"
#include "services/tunnel_probe_channel.h"
#include "services/windows_tunnel_probe.h"

namespace tovi::app {

class WindowsTunnelCheck : public VpnTunnelCheck {
 public:
  WindowsTunnelCheck(std::shared_ptr<TunnelProbeChannel> channel, WindowsTunnelProbe::Report report,
                     QString curlPath = WindowsTunnelProbe::bundledCurlPath(),
                     QStringList endpoints = WindowsTunnelProbe::buildEndpoints());

  QCoro::Task<Result> checkWindowsTunnel(QString serverHost) override;
  // Also logs the outcome with the server's host.
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString serverHost) override;
  void abortRunningProbes() override;

 private:
  static QCoro::Task<Result> _check(WindowsTunnelProbe probe);
  static QCoro::Task<bool> _checkForWatchdog(WindowsTunnelProbe probe, QString serverHost);

  WindowsTunnelProbe makeProbe() const;

  std::shared_ptr<TunnelProbeChannel> channel_;
  WindowsTunnelProbe::Report report_;
  QString curlPath_;
  QStringList endpoints_;
  // Shared by the probes made since the last abort.
  std::shared_ptr<ProbeAbort> abort_ = std::make_shared<ProbeAbort>();
};

}  // namespace tovi::app
