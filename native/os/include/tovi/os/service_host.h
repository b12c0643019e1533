// The running side of the service manager: hand the service's main routine to the manager,
// receive its controls, report its status.
//
// Windows: the service control dispatcher, the extended control handler and status reports.
// Linux: the main routine runs in the foreground; SIGTERM and SIGINT arrive as the stop
// control; running and stopping are reported to systemd when it started the program.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

struct ServiceStatusRecord {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t currentState = kServiceStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// Called on the manager's thread; the answer is the control's result.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Runs `main` as the one service of this process and returns when it has ended.
  virtual WinError RunDispatcher(std::string_view name, std::function<void()> main) = 0;
  // From within the main routine.
  virtual WinError RegisterHandler(std::string_view name, ServiceControlHandler handler) = 0;
  // The result of the report is not looked at by the service.
  virtual void ReportStatus(const ServiceStatusRecord& status) = 0;
};

ServiceHost& SystemServiceHost();

// The sockets library for the life of the service (Windows Sockets 2.2; nothing on Linux).
class SocketLibrary {
 public:
  SocketLibrary() = default;
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  ~SocketLibrary();
  WinError Start();

 private:
  bool started_ = false;
};

}  // namespace tovi::os
