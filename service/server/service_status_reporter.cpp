/*
 * Fills one shared status record and sends it to the service manager under a single lock.
 */
#include "service_status_reporter.h"

namespace tovi::service {

void ServiceStatusReporter::Report(std::uint32_t state, std::uint32_t accepted,
                                   std::uint32_t exitCode, std::uint32_t checkPoint,
                                   std::uint32_t waitHint) {
  // Held through ReportStatus too, so that two threads' reports go out one after the other, each
  // with its own values.
  std::lock_guard lock(mutex_);
  status_.serviceType = os::kServiceWin32OwnProcess;
  status_.currentState = state;
  status_.controlsAccepted = accepted;
  status_.win32ExitCode = exitCode;
  status_.serviceSpecificExitCode = 0;
  status_.checkPoint = checkPoint;
  status_.waitHint = waitHint;
  host_.ReportStatus(status_);
}

}  // namespace tovi::service
