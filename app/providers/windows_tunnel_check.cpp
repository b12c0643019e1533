/*
 * Runs one strict probe for each check and passes its outcome on as a result or a plain bool. Both
 * checks build the probe first and move it into a static coroutine, so nothing after that point
 * reads this object. An abort reaches the running probes through the handle they were built with.
 */
#include "providers/windows_tunnel_check.h"

#include <utility>

#include "utils/app_logger.h"

namespace tovi::app {

WindowsTunnelCheck::WindowsTunnelCheck(std::shared_ptr<TunnelProbeChannel> channel,
                                       WindowsTunnelProbe::Report report, QString curlPath,
                                       QStringList endpoints)
    : channel_(std::move(channel)),
      report_(std::move(report)),
      curlPath_(std::move(curlPath)),
      endpoints_(std::move(endpoints)) {}

// The host plays no part in the answer: the probe is built without it and tests its own endpoints.
QCoro::Task<VpnTunnelCheck::Result> WindowsTunnelCheck::checkWindowsTunnel(QString serverHost) {
  (void)serverHost;
  return _check(makeProbe());
}

QCoro::Task<bool> WindowsTunnelCheck::checkWindowsTunnelWatchdog(QString serverHost) {
  return _checkForWatchdog(makeProbe(), std::move(serverHost));
}

// The probe object lives in the frame: the check may outlive this object.
QCoro::Task<VpnTunnelCheck::Result> WindowsTunnelCheck::_check(WindowsTunnelProbe probe) {
  const WindowsTunnelProbe::Result probed = co_await probe._probeWindowsInternet();
  co_return Result{probed.ok, probed.detail};
}

QCoro::Task<bool> WindowsTunnelCheck::_checkForWatchdog(WindowsTunnelProbe probe,
                                                        QString serverHost) {
  const WindowsTunnelProbe::Result probed = co_await probe._probeWindowsInternet();
  AppLogger::log(QStringLiteral("V2RayChannel Windows watchdog validation: strictOk=") +
                 (probed.ok ? QStringLiteral("true") : QStringLiteral("false")) +
                 QStringLiteral(", serverHost=") + serverHost);
  co_return probed.ok;
}

void WindowsTunnelCheck::abortRunningProbes() {
  // The new handle is in place before the old one is aborted, so a check started while the abort
  // runs gets the new one and is not ended with the rest.
  const std::shared_ptr<ProbeAbort> running = std::exchange(abort_, std::make_shared<ProbeAbort>());
  running->abort();
}

WindowsTunnelProbe WindowsTunnelCheck::makeProbe() const {
  return WindowsTunnelProbe(channel_, report_, curlPath_, endpoints_, abort_);
}

}  // namespace tovi::app
