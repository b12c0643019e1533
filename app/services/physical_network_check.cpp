#include "services/physical_network_check.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <utility>

#include "exceptions/timeout_error.h"
#include "utils/app_logger.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;

constexpr char kPowerShell[] = "powershell.exe";
constexpr const char* kPowerShellArguments[] = {
    "-NoLogo",
    "-NoProfile",
    "-NonInteractive",
    "-ExecutionPolicy",
    "Bypass",
    "-Command",
    "$up = Get-NetAdapter -Physical -ErrorAction Stop | Where-Object { $_.Status -eq 'Up' }; if "
    "($null -ne $up) { [Console]::Write('UP') } else { [Console]::Write('DOWN') }"};
constexpr char kLinuxProgram[] = "tovi_physical_network";
constexpr char kUp[] = "UP";
constexpr char kDown[] = "DOWN";
// The exit code of a process ended by a signal.
constexpr int kKilledExitCode = -1;
// A killed process ends at once; this only bounds how long the check waits for its end.
constexpr auto kReapWait = 2s;

constexpr char kStatusLine[] = "Internet watchdog: Windows physical adapter status: ";
constexpr char kInconclusiveLine[] =
    "Internet watchdog: Windows physical adapter result inconclusive; keeping VPN alive";
constexpr char kTimedOutLine[] =
    "Internet watchdog: Windows physical adapter check timed out: %1; treating physical state as "
    "inconclusive/up";
constexpr char kFailedLine[] =
    "Internet watchdog: Windows physical adapter check failed: %1; treating physical state as "
    "inconclusive/up";

}  // namespace

PhysicalNetworkCheck::Command PhysicalNetworkCheck::windowsCommand() {
  Command command{QString::fromLatin1(kPowerShell), {}};
  for (const char* argument : kPowerShellArguments)
    command.arguments << QString::fromLatin1(argument);
  return command;
}

PhysicalNetworkCheck::Command PhysicalNetworkCheck::linuxCommand() {
  return {QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kLinuxProgram)),
          {}};
}

PhysicalNetworkCheck::Command PhysicalNetworkCheck::platformCommand() {
#ifdef Q_OS_WIN
  return windowsCommand();
#else
  return linuxCommand();
#endif
}

PhysicalNetworkCheck::PhysicalNetworkCheck(Command command, TimeScale scale)
    : command_(std::move(command)), scale_(scale) {}

QCoro::Task<bool> PhysicalNetworkCheck::hasWindowsPhysicalNetworkUp() const {
  return run(command_, scale_(kPhysicalCheckLimit));
}

// Everything the check uses lives in its own frame; the process goes with it at the latest.
QCoro::Task<bool> PhysicalNetworkCheck::run(Command command, std::chrono::milliseconds limit) {
  FlightSignal ended;
  // Owned here; handed to the event loop only if it outlives its reap below.
  auto owned = std::make_unique<QProcess>();
  QProcess& process = *owned;
  QTimer deadline;
  bool failedToStart = false;
  bool timedOut = false;
  QObject::connect(&process, &QProcess::finished, &ended, &FlightSignal::finished);
  QObject::connect(&process, &QProcess::errorOccurred, &ended,
                   [&ended, &failedToStart](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     failedToStart = true;
                     emit ended.finished();
                   });
  // Precise: a coarse timer may fire up to 5 % early.
  deadline.setTimerType(Qt::PreciseTimer);
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &ended, [&ended, &timedOut] {
    timedOut = true;
    emit ended.finished();
  });
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProgram(command.program);
  process.setArguments(command.arguments);
  deadline.start(limit);
  process.start();
  if (!failedToStart) co_await qCoro(&ended, &FlightSignal::finished);

  if (failedToStart) {
    AppLogger::log(QString::fromLatin1(kFailedLine).arg(process.errorString()));
    co_return true;
  }
  if (timedOut && process.state() != QProcess::NotRunning) {
    // Not left running: an unanswered check at every look would pile up. Reaped on the event
    // loop, never by blocking it.
    process.kill();
    co_await qCoro(&process, &QProcess::finished, kReapWait);
    if (process.state() != QProcess::NotRunning) {
      // A kernel slow to reap it: the object goes once the process has ended.
      QProcess* left = owned.release();
      QObject::connect(left, &QProcess::finished, left, &QObject::deleteLater);
    }
    AppLogger::log(
        QString::fromLatin1(kTimedOutLine).arg(QString::fromUtf8(TimeoutError().what())));
    co_return true;
  }
  deadline.stop();
  const int exitCode =
      process.exitStatus() == QProcess::NormalExit ? process.exitCode() : kKilledExitCode;
  const QString text = (QString::fromLocal8Bit(process.readAllStandardOutput()) +
                        QLatin1Char('\n') + QString::fromLocal8Bit(process.readAllStandardError()))
                           .trimmed()
                           .toUpper();
  AppLogger::log(QLatin1String(kStatusLine) + text);
  if (text.contains(QLatin1String(kUp))) co_return true;
  if (exitCode == 0 && text.contains(QLatin1String(kDown))) co_return false;
  AppLogger::log(QString::fromLatin1(kInconclusiveLine));
  co_return true;
}

}  // namespace tovi::app
