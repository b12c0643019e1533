// The physical network check of the watchdog: a process asked whether a physical network
// adapter is up, read within kPhysicalCheckLimit. On Windows it is PowerShell's query of the
// physical adapters; on Linux the program tovi_physical_network beside the running program,
// which reads the links through rtnetlink and answers in the same words. It never reports a loss
// on doubt: a time-out, a start failure or unclear output counts as up. A process still running
// at the limit is killed and reaped, so hung checks never pile up.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>

#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kPhysicalCheckLimit{4000};

class PhysicalNetworkCheck {
 public:
  struct Command {
    QString program;
    QStringList arguments;
  };

  // PowerShell with its exact arguments.
  static Command windowsCommand();
  // tovi_physical_network beside the running program, without arguments.
  static Command linuxCommand();
  // The one of the platform the application runs on.
  static Command platformCommand();

  explicit PhysicalNetworkCheck(Command command = platformCommand(), TimeScale scale = {});

  // True when a physical adapter is up or the answer is inconclusive. Never throws; the check
  // holds nothing of this object, so it may outlive it.
  QCoro::Task<bool> hasWindowsPhysicalNetworkUp() const;

 private:
  static QCoro::Task<bool> run(Command command, std::chrono::milliseconds limit);

  Command command_;
  TimeScale scale_;
};

}  // namespace tovi::app
