// One pass of the tunnel probe: curl fetches each endpoint at once, bound to the tunnel's
// address; the first success decides. The pass owns its processes: each is killed at its limit,
// and every one still running when the pass finishes (or goes) is killed then and reaped by the
// event loop, so no probe process outlives its pass by more than its kill, and none the host.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace tovi::app {

class WindowsProbePass : public QObject {
  Q_OBJECT

 public:
  using Sink = std::function<void(const QString&)>;

  // `limit` bounds each probe process; every probe line goes to `sink`.
  WindowsProbePass(QString curlPath, std::chrono::milliseconds limit, Sink sink);
  ~WindowsProbePass() override;
  WindowsProbePass(const WindowsProbePass&) = delete;
  WindowsProbePass& operator=(const WindowsProbePass&) = delete;

  // Starts one probe per endpoint; `settled` follows the result, or the end of the budget.
  void start(const QStringList& endpoints, std::chrono::milliseconds budget);
  // True at the first success; false once every probe ended without one; none until then (and
  // so after a budget that ran out).
  std::optional<bool> result() const { return result_; }
  // Kills every probe still running (each is reaped by the event loop once it has ended, never
  // waited for); no line comes from the pass after this.
  void finish();
  // Ends the pass at once without a result (a cancel): finished, and `settled` follows.
  void abandon();
  bool abandoned() const { return abandoned_; }

  // curl's arguments for one probe.
  static QStringList arguments(const QString& url, std::chrono::milliseconds limit);

 signals:
  // Posted, never from inside a process's own signal: whoever waits may end the pass.
  void settled();

 private:
  struct Probe;
  // Owns a probe process: kills one still running and deletes it once it has ended.
  struct Reaper {
    // Whose connections to the process end with it.
    const QObject* pass = nullptr;
    void operator()(QProcess* process) const;
  };

  void onEnded(Probe& probe, int exitCode);
  void onFailed(Probe& probe, const QString& error);
  void onLimit(Probe& probe);
  void settle(Probe& probe);
  void complete(bool ok);

  QString curlPath_;
  std::chrono::milliseconds limit_;
  Sink sink_;
  std::vector<std::unique_ptr<Probe>> probes_;
  int running_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<bool> result_;
};

}  // namespace tovi::app
