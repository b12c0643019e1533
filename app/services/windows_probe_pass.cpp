#include "services/windows_probe_pass.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace tovi::app {
namespace {

using namespace std::chrono_literals;

// The tunnel's own address: a success bound to it can only have come through the tunnel.
constexpr char kTunnelAddress[] = "198.19.0.1";
constexpr char kConnectTimeoutSeconds[] = "2";
#ifdef Q_OS_WIN
constexpr char kNullDevice[] = "NUL";
#else
// curl would write a file called NUL here.
constexpr char kNullDevice[] = "/dev/null";
#endif
constexpr char kWriteOut[] = "%{local_ip} %{http_code}";
constexpr int kFirstGoodStatus = 200;
constexpr int kLastGoodStatus = 499;
constexpr qsizetype kDetailLimit = 240;
// The exit code of a probe killed at its limit, or ended by a signal.
constexpr int kKilledExitCode = -1;

constexpr char kProbeLine[] = "Windows HTTPS probe: url=%1, localIp=%2, exit=%3, http=%4, ok=%5";
constexpr char kDetailSuffix[] = ", detail=";
constexpr char kFailedLine[] = "Windows HTTPS probe failed: url=%1, error=%2";

QString BoolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Whole milliseconds as seconds with three decimals: 4000 ms is "4.000".
QString SecondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count() < 0 ? 0 : limit.count();
  return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

#ifdef Q_OS_WIN
// Every probe process is in this job; the handle closes when the host ends, however it ends, and
// the job's limit then ends what is still in it.
HANDLE ProbeJob() {
  struct Job {
    HANDLE handle = nullptr;
    Job() {
      handle = CreateJobObjectW(nullptr, nullptr);
      if (!handle) return;
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
        CloseHandle(handle);
        handle = nullptr;
      }
    }
    ~Job() {
      if (handle) CloseHandle(handle);
    }
  };
  static const Job job;
  return job.handle;
}
#endif

// A probe process never outlives the host: the kernel ends it with the host.
void TieToHost(QProcess& process) {
#ifdef Q_OS_WIN
  (void)process;
#else
  const pid_t host = ::getpid();
  process.setChildProcessModifier([host] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host ended before the tie was made.
    if (::getppid() != host) ::_exit(1);
  });
#endif
}

void JoinHostJob(QProcess& process) {
#ifdef Q_OS_WIN
  const HANDLE job = ProbeJob();
  if (!job || process.processId() == 0) return;
  const HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                   static_cast<DWORD>(process.processId()));
  if (!child) return;
  AssignProcessToJobObject(job, child);
  CloseHandle(child);
#else
  (void)process;
#endif
}

}  // namespace

void WindowsProbePass::Reaper::operator()(QProcess* process) const {
  // Ended: gone at once. Still running: killed, and reaped by the event loop when it has ended,
  // so neither a pass nor the loop ever blocks on a process.
  QObject::disconnect(process, nullptr, pass, nullptr);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->kill();
}

struct WindowsProbePass::Probe {
  QString url;
  std::unique_ptr<QProcess, Reaper> process;
  bool timedOut = false;
  bool ended = false;
};

WindowsProbePass::WindowsProbePass(QString curlPath, std::chrono::milliseconds limit, Sink sink)
    : curlPath_(std::move(curlPath)), limit_(limit), sink_(std::move(sink)) {}

WindowsProbePass::~WindowsProbePass() {
  finish();
}

QStringList WindowsProbePass::arguments(const QString& url, std::chrono::milliseconds limit) {
  return {QStringLiteral("--disable"),
          QStringLiteral("--silent"),
          QStringLiteral("--show-error"),
          QStringLiteral("--location"),
          QStringLiteral("--ipv4"),
          QStringLiteral("--interface"),
          QString::fromLatin1(kTunnelAddress),
          QStringLiteral("--noproxy"),
          QStringLiteral("*"),
          QStringLiteral("--proto"),
          QStringLiteral("=https"),
          QStringLiteral("--proto-redir"),
          QStringLiteral("=https"),
          QStringLiteral("--connect-timeout"),
          QString::fromLatin1(kConnectTimeoutSeconds),
          QStringLiteral("--max-time"),
          SecondsText(limit),
          QStringLiteral("--output"),
          QString::fromLatin1(kNullDevice),
          QStringLiteral("--write-out"),
          QString::fromLatin1(kWriteOut),
          url};
}

void WindowsProbePass::start(const QStringList& endpoints, std::chrono::milliseconds budget) {
  // Counted before any start: a start that fails at once must not end the pass early.
  running_ += static_cast<int>(endpoints.size());
  for (const QString& url : endpoints) {
    auto owned = std::make_unique<Probe>();
    Probe& probe = *owned;
    probes_.push_back(std::move(owned));
    probe.url = url;
    probe.process = std::unique_ptr<QProcess, Reaper>(new QProcess(), Reaper{this});
    QProcess& process = *probe.process;
    process.setProgram(curlPath_);
    process.setArguments(arguments(url, limit_));
    process.setStandardInputFile(QProcess::nullDevice());
    TieToHost(process);
    connect(&process, &QProcess::finished, this,
            [this, &probe](int exitCode, QProcess::ExitStatus status) {
              onEnded(probe, status == QProcess::NormalExit ? exitCode : kKilledExitCode);
            });
    connect(&process, &QProcess::errorOccurred, this, [this, &probe](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) onFailed(probe, probe.process->errorString());
    });
    process.start();
    JoinHostJob(process);
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(limit_, Qt::PreciseTimer, this, [this, &probe] { onLimit(probe); });
  }
  // Made after the probes' limits: at an equal time those fire first.
  QTimer::singleShot(budget, Qt::PreciseTimer, this, [this] {
    if (!result_) emit settled();
  });
}

void WindowsProbePass::finish() {
  finished_ = true;
  // Each process still running is killed and reaped later; nothing of this pass is reached
  // from it again.
  for (auto& probe : probes_) probe->process.reset();
}

void WindowsProbePass::abandon() {
  if (result_ || finished_ || abandoned_) return;
  abandoned_ = true;
  finish();
  QMetaObject::invokeMethod(
      this, [this] { emit settled(); }, Qt::QueuedConnection);
}

void WindowsProbePass::onLimit(Probe& probe) {
  if (probe.ended || finished_) return;
  probe.timedOut = true;
  // What the process wrote so far is read below; it is reaped once it has ended.
  probe.process->kill();
  onEnded(probe, kKilledExitCode);
}

void WindowsProbePass::onEnded(Probe& probe, int exitCode) {
  if (probe.ended) return;
  probe.ended = true;
  if (finished_) return;
  if (probe.timedOut) exitCode = kKilledExitCode;
  const QString detail =
      QString::fromUtf8(probe.process->readAllStandardError()).simplified().left(kDetailLimit);
  const QStringList words =
      QString::fromUtf8(probe.process->readAllStandardOutput())
          .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  QString localIp;
  int status = 0;
  if (words.size() == 2) {
    localIp = words[0];
    status = words[1].toInt();
  }
  const bool ok = exitCode == 0 && localIp == QLatin1String(kTunnelAddress) &&
                  status >= kFirstGoodStatus && status <= kLastGoodStatus;
  QString line = QString::fromLatin1(kProbeLine)
                     .arg(probe.url, localIp, QString::number(exitCode), QString::number(status),
                          BoolText(ok));
  if (!ok) line += QLatin1String(kDetailSuffix) + detail;
  sink_(line);
  if (ok) complete(true);
  settle(probe);
}

void WindowsProbePass::onFailed(Probe& probe, const QString& error) {
  if (probe.ended) return;
  probe.ended = true;
  if (finished_) return;
  sink_(QString::fromLatin1(kFailedLine).arg(probe.url, error));
  settle(probe);
}

void WindowsProbePass::settle(Probe& probe) {
  probe.ended = true;
  if (--running_ == 0) complete(false);
}

void WindowsProbePass::complete(bool ok) {
  if (result_ || finished_) return;
  result_ = ok;
  QMetaObject::invokeMethod(
      this, [this] { emit settled(); }, Qt::QueuedConnection);
}

}  // namespace tovi::app
