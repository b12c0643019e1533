// The service manager as a client sees it: query a service's state and start it, nothing else.
// Windows: the service control manager. Linux: systemd over D-Bus, the service being the unit
// "<name>.service"; a machine without a reachable systemd has no such service
// (kErrorServiceDoesNotExist).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

// The service control manager's state numbers.
enum class ServiceRunState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// One opened service; closing it closes every handle it holds.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual WinError QueryState(ServiceRunState& out) = 0;
  // Starts the service without arguments; kErrorServiceAlreadyRunning when it runs.
  virtual WinError Start() = 0;
};

class ServiceManagerClient {
 public:
  virtual ~ServiceManagerClient() = default;
  // Connects to the service manager and opens the service for status queries, and for starting
  // when `forStart`. kErrorServiceDoesNotExist when it is not installed.
  virtual WinError Open(std::string_view name, bool forStart,
                        std::unique_ptr<ServiceControl>& out) = 0;
};

// The machine's service manager (process-wide, stateless).
ServiceManagerClient& SystemServiceManagerClient();

}  // namespace tovi::os
