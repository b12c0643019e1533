// The strict tunnel probe: whether the tunnel really carries internet traffic. It asks the
// service whether the adapter is up, has curl (beside the programs) fetch outside HTTPS
// endpoints bound to the tunnel's own address, checks the adapter and the engine again, and
// compares the tunnel's download counter before and after. A fresh object serves each probe;
// the reason of a failure comes back with its result, so probes running at once (a start's and
// the watchdog's) never see each other's.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "services/probe_abort.h"
#include "services/tunnel_probe_channel.h"

namespace tovi::app {

class WindowsTunnelProbe {
 public:
  using Sink = std::function<void(const QString&)>;
  // An error report to the backend (type, message); it returns at once.
  using Report = std::function<void(const QString& errorType, const QString& message)>;

  struct Result {
    bool ok = false;
    // Why the probe failed; empty on success.
    QString detail;
  };

  // curl beside the running program.
  static QString bundledCurlPath();
  // The build's three endpoints, in their order: the HTTP-204 check, the trace page, the IP echo.
  static QStringList buildEndpoints();

  // The channel is shared with the probes still running; it is needed by _probeWindowsInternet
  // only. An empty report sends none.
  // An abort that fires ends the probe at once with a failure; none: it runs to its end.
  WindowsTunnelProbe(std::shared_ptr<TunnelProbeChannel> channel, Report report,
                     QString curlPath = bundledCurlPath(), QStringList endpoints = buildEndpoints(),
                     std::shared_ptr<ProbeAbort> abort = {});

  // The strict probe.
  QCoro::Task<Result> _probeWindowsInternet();
  // The curl passes alone, within the 8 s budget: true when one pass succeeded.
  QCoro::Task<bool> validate(QString curlPath, Sink sink);
  // One pass over `endpoints` within `budget`.
  static QCoro::Task<bool> _round(QString curlPath, QStringList endpoints,
                                  std::chrono::milliseconds budget, Sink sink,
                                  std::shared_ptr<ProbeAbort> abort = {});

 private:
  static QCoro::Task<Result> _probe(std::shared_ptr<TunnelProbeChannel> channel, Report report,
                                    QString curlPath, QStringList endpoints,
                                    std::shared_ptr<ProbeAbort> abort);
  static QCoro::Task<bool> _validate(QString curlPath, QStringList endpoints, Sink sink,
                                     std::shared_ptr<ProbeAbort> abort);
  static QCoro::Task<void> _checkCounter(std::shared_ptr<TunnelProbeChannel> channel, Report report,
                                         std::optional<qint64> before);

  std::shared_ptr<TunnelProbeChannel> channel_;
  Report report_;
  QString curlPath_;
  QStringList endpoints_;
  std::shared_ptr<ProbeAbort> abort_;
};

}  // namespace tovi::app
