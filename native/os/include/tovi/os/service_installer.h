// The service manager as the service's installer sees it: create or reconfigure the service,
// stop it, delete it.
//
// Windows: the service control manager. Linux: a systemd unit that starts the program on demand
// and a polkit rule that lets local users start it (not stop or change it); the service's
// security descriptor becomes that rule. Without root the first call answers 5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  // The program path as registered: quoted.
  std::filesystem::path program;
};

struct ServiceFailureActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::uint32_t firstRestartMs = 0;
  std::uint32_t secondRestartMs = 0;
};

class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;
  // Connect and create-service access.
  virtual WinError Connect() = 0;
  // Delete, write-DAC, change-configuration, query-status, start and stop access; 1060 when the
  // service does not exist.
  virtual WinError Open(std::string_view name) = 0;
  virtual WinError QueryState(std::uint32_t& state) = 0;
  virtual WinError SendStop() = 0;
  // Own process, demand start, normal error control, LocalSystem.
  virtual WinError Reconfigure(const ServiceDefinition& definition) = 0;
  virtual WinError Create(const ServiceDefinition& definition) = 0;
  virtual WinError SetSecurity(std::u16string_view sddl) = 0;
  virtual WinError SetDescription(std::string_view description) = 0;
  virtual WinError SetFailureActions(const ServiceFailureActions& actions) = 0;
  // The actions also apply when the service stops with a non-zero exit code.
  virtual WinError SetFailureActionsOnNonCrash(bool on) = 0;
  virtual WinError Delete() = 0;
  virtual void CloseService() = 0;
  virtual void Close() = 0;
};

std::unique_ptr<ServiceInstaller> MakeSystemServiceInstaller();

}  // namespace tovi::os
