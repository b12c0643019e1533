/*
 * Judges a tunnel by real traffic: it refuses early when curl is absent or the adapter is not
 * ready, then runs up to two curl passes, then looks at the adapter and the engine once more.
 * _probe drives that sequence, _validate spends one time budget over the passes, and _round runs a
 * single pass and turns its end into true or false. The public probe methods only copy the members
 * into static coroutines. Text lines come back through a sink, which in _probe gathers them for
 * the failure detail and logs them. An abort is checked between steps and also wired to the
 * running pass.
 */
#include "services/windows_tunnel_probe.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <utility>

#include "services/windows_probe_pass.h"
#include "tovi/app/build_settings.h"
#include "utils/app_logger.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

#ifdef Q_OS_WIN
constexpr char kCurlName[] = "curl.exe";
#else
constexpr char kCurlName[] = "curl";
#endif
// One budget for both passes and the pause between them, not for each pass. If the first pass
// takes 4000 ms and the pause 150 ms, the second is left with about 3850 ms.
constexpr auto kValidationBudget = 8000ms;
constexpr auto kProbeLimit = 4000ms;
constexpr auto kPauseBetweenPasses = 150ms;
// A counter that rose less than this while the probe passed points at the adapter's statistics.
constexpr qint64 kStalledCounterBytes = 1024;
constexpr qsizetype kDetailLimit = 1400;

constexpr char kCurlMissing[] = "Bundled curl.exe missing";
constexpr char kAdapterDown[] = "Windows VPN adapter absent or down";
constexpr char kBudgetExceeded[] = "Windows HTTPS probe exceeded its time budget";
constexpr char kAbandoned[] = "Windows HTTPS probe abandoned: the connection was cancelled";
constexpr char kDetailPrefix[] = "httpsOk=";
constexpr char kDetailSeparator[] = "; ";
constexpr char kLineSeparator[] = " | ";
constexpr char kStoppedDuring[] = "; service or adapter stopped during verification";
constexpr char kCounterStalled[] =
    "Windows source-bound HTTPS check passed, but tunnel counter rose only %1 bytes; check "
    "adapter statistics";
constexpr char kCounterStalledReport[] = "windows_tunnel_counter_stalled";
constexpr char kValidationLine[] = "Windows tunnel validation: ok=%1, durationMs=%2";

QString BoolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Into the application's log and the service's native log.
void Record(TunnelProbeChannel& channel, const QString& line) {
  AppLogger::log(line);
  channel._recordWindowsProbe(line);
}

}  // namespace

QString WindowsTunnelProbe::bundledCurlPath() {
  // applicationDirPath needs a living QCoreApplication, and the constructor's default argument
  // calls this function, so a probe that relies on the default can be built only after the
  // application object.
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kCurlName));
}

QStringList WindowsTunnelProbe::buildEndpoints() {
  // The order counts: _validate picks the endpoints of its passes by position.
  return {QString::fromUtf8(build::kProbe204Url), QString::fromUtf8(build::kProbeTraceUrl),
          QString::fromUtf8(build::kProbeIpUrl)};
}

WindowsTunnelProbe::WindowsTunnelProbe(std::shared_ptr<TunnelProbeChannel> channel, Report report,
                                       QString curlPath, QStringList endpoints,
                                       std::shared_ptr<ProbeAbort> abort)
    : channel_(std::move(channel)),
      report_(std::move(report)),
      curlPath_(std::move(curlPath)),
      endpoints_(std::move(endpoints)),
      abort_(std::move(abort)) {}

QCoro::Task<WindowsTunnelProbe::Result> WindowsTunnelProbe::_probeWindowsInternet() {
  return _probe(channel_, report_, curlPath_, endpoints_, abort_);
}

QCoro::Task<bool> WindowsTunnelProbe::validate(QString curlPath, Sink sink) {
  return _validate(std::move(curlPath), endpoints_, std::move(sink), abort_);
}

// Every step holds what it uses (the channel shared, the rest copied): the probe may outlive the
// object that started it.
QCoro::Task<WindowsTunnelProbe::Result> WindowsTunnelProbe::_probe(
    std::shared_ptr<TunnelProbeChannel> channel, Report report, QString curlPath,
    QStringList endpoints, std::shared_ptr<ProbeAbort> abort) {
  Result result;
  if (!QFileInfo::exists(curlPath)) {
    result.detail = QString::fromLatin1(kCurlMissing);
    co_return result;
  }
  // The clock starts after the curl check. The two early returns write no validation line, so a
  // logged duration belongs to a probe that reached the curl passes.
  const auto started = std::chrono::steady_clock::now();
  const bool ready = co_await channel->isWindowsTunnelReady();
  if (!ready) {
    result.detail = QString::fromLatin1(kAdapterDown);
    co_return result;
  }
  // Sampled before curl sends anything, so the later comparison covers the probe's own download.
  const std::optional<qint64> before = co_await channel->_windowsTunnelDownloadBytes();

  auto lines = std::make_shared<QStringList>();
  Sink sink = [lines, channel](const QString& line) {
    lines->append(line);
    qDebug().noquote() << line;
    Record(*channel, line);
  };
  const bool httpsOk = co_await _validate(curlPath, endpoints, sink, abort);
  // Made only after a passed validation, in this order.
  result.ok = httpsOk && !(abort && abort->requested());
  if (result.ok) result.ok = co_await channel->isWindowsTunnelReady();
  if (result.ok) result.ok = co_await channel->isRunningWinVPN();
  if (result.ok) {
    co_await _checkCounter(channel, report, before);
  } else {
    QString detail = QLatin1String(kDetailPrefix) + BoolText(httpsOk) +
                     QLatin1String(kDetailSeparator) + lines->join(QLatin1String(kLineSeparator));
    if (httpsOk) detail += QLatin1String(kStoppedDuring);
    result.detail = detail.left(kDetailLimit);
  }
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  Record(
      *channel,
      QString::fromLatin1(kValidationLine).arg(BoolText(result.ok), QString::number(took.count())));
  co_return result;
}

QCoro::Task<void> WindowsTunnelProbe::_checkCounter(std::shared_ptr<TunnelProbeChannel> channel,
                                                    Report report, std::optional<qint64> before) {
  // A failed read on either side is no sample: nothing to compare.
  const std::optional<qint64> after = co_await channel->_windowsTunnelDownloadBytes();
  if (!before || !after) co_return;
  const qint64 rose = *after - *before;
  // A negative rise means the counter went back, so it says nothing about this probe. From 5000 to
  // 5600 bytes the rise is 600 and is reported; a rise of exactly 1024 is not. Either way the
  // probe's result stays ok.
  if (rose < 0 || rose >= kStalledCounterBytes) co_return;
  const QString text = QString::fromLatin1(kCounterStalled).arg(rose);
  Record(*channel, text);
  if (report) report(QString::fromLatin1(kCounterStalledReport), text);
}

QCoro::Task<bool> WindowsTunnelProbe::_validate(QString curlPath, QStringList endpoints, Sink sink,
                                                std::shared_ptr<ProbeAbort> abort) {
  const auto started = std::chrono::steady_clock::now();
  const auto remaining = [started] {
    return kValidationBudget -
           std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  };
  // With endpoints A, B and C the passes are A, B and then B, C, so B gets two chances. mid()
  // clips to the list, so a shorter list gives smaller passes instead of an error.
  const QStringList passes[] = {endpoints.mid(0, 2), endpoints.mid(1, 2)};
  for (std::size_t pass = 0; pass < std::size(passes); ++pass) {
    const milliseconds budget = remaining();
    if (budget <= 0ms || (abort && abort->requested())) co_return false;
    const bool passed = co_await _round(curlPath, passes[pass], budget, sink, abort);
    if (passed) co_return true;
    if (abort && abort->requested()) co_return false;
    // Only the first pass is followed by a pause, and only if time remains after it: with 120 ms
    // left the second pass starts at once with what is left.
    if (pass == 0 && remaining() > kPauseBetweenPasses) {
      // Precise: a coarse timer may end up to 5 % early, and the pause counts in the budget.
      QTimer pause;
      pause.setTimerType(Qt::PreciseTimer);
      pause.setSingleShot(true);
      pause.start(kPauseBetweenPasses);
      co_await pause;
    }
  }
  co_return false;
}

QCoro::Task<bool> WindowsTunnelProbe::_round(QString curlPath, QStringList endpoints,
                                             milliseconds budget, Sink sink,
                                             std::shared_ptr<ProbeAbort> abort) {
  if (abort && abort->requested()) co_return false;
  // A pass with 8000 ms gets a limit of 4000 ms, one with 3850 ms gets 3850 ms, so the limit never
  // exceeds the budget.
  const milliseconds limit = budget >= kProbeLimit ? kProbeLimit : budget;
  // Ending the pass, here or by its destruction when the wait fails, kills what still runs.
  auto pass = std::make_unique<WindowsProbePass>(std::move(curlPath), limit, sink);
  if (abort) {
    // The pass is the receiver, so Qt drops the connection when it is destroyed and a late abort
    // cannot reach it.
    QObject::connect(abort.get(), &ProbeAbort::aborted, pass.get(), &WindowsProbePass::abandon);
  }
  pass->start(endpoints, budget);
  co_await qCoro(pass.get(), &WindowsProbePass::settled);
  const std::optional<bool> result = pass->result();
  const bool abandoned = pass->abandoned();
  pass->finish();
  // Abandonment outranks a result that may also be there. Without it, an empty result means the
  // time ran out, and that counts as a failed pass.
  if (abandoned) {
    sink(QString::fromLatin1(kAbandoned));
    co_return false;
  }
  if (!result) sink(QString::fromLatin1(kBudgetExceeded));
  co_return result.value_or(false);
}

}  // namespace tovi::app
