/*
 * Manages the installed service or runs as it, depending on the arguments. With exactly one option
 * it connects to the service manager, opens the service and stops it if it exists, then installs
 * it, deletes it or leaves it stopped. Steps hand back a Windows error, 0 for success, which ends
 * up as the exit code. With any other argument count, control goes to the dispatcher, whose
 * callback runs VpnServiceMain on the process-wide state.
 */
#include "service_program.h"

#include <string_view>

#include "service_state.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_pipe.h"

namespace tovi::service {

namespace {

constexpr std::uint32_t kResetPeriodSeconds = 86400;
constexpr std::uint32_t kFirstRestartMs = 15000;
constexpr std::uint32_t kSecondRestartMs = 30000;
constexpr int kDispatcherFailed = 1;

// Stops the service and waits for the stopped state; 0, or the error that ended the wait.
std::uint32_t StopAndWait(os::ServiceInstaller& installer, os::Clock& clock) {
  std::uint32_t state = 0;
  if (const os::WinError error = installer.QueryState(state)) return error;
  std::uint32_t result = os::kErrorSuccess;
  if (state != os::kServiceStopped && state != os::kServiceStopPending) {
    result = installer.SendStop();
  }
  if (result != os::kErrorSuccess) return result;
  const auto started = clock.Now();
  while (state != os::kServiceStopped) {
    // Checked before the sleep, so with 100 ms steps and a 30 s limit the wait makes about 300
    // polls at most; a stop seen by the last one still counts as success.
    if (clock.Now() - started >= kStopWaitLimit) return os::kErrorTimeout;
    clock.Sleep(kStopPollInterval);
    if (const os::WinError error = installer.QueryState(state)) return error;
  }
  return os::kErrorSuccess;
}

std::uint32_t Install(os::ServiceInstaller& installer, bool exists, std::uint32_t stopResult,
                      os::FileSystem& fileSystem) {
  // A service that did not exist had nothing to stop, so that code becomes 0 and Create runs; a
  // failed stop of an existing one returns before anything is changed.
  std::uint32_t result = stopResult == os::kErrorServiceDoesNotExist ? 0 : stopResult;
  const os::ServiceDefinition definition{std::string(kServiceName), std::string(kServiceName),
                                         ExecutableDirectory(fileSystem) / kServiceProgramFileName};
  if (result != os::kErrorSuccess) return result;
  result = exists ? installer.Reconfigure(definition) : installer.Create(definition);
  if (result != os::kErrorSuccess) return result;
  // The service exists from here on, so an error is kept without ending the installation: if
  // SetSecurity gives 5 and the later steps succeed, the result is 5.
  result = installer.SetSecurity(kServiceSecurityDescriptor);
  // Later steps still run; only the first error is kept.
  const auto keepFirst = [&](os::WinError error) {
    if (result == os::kErrorSuccess) result = error;
  };
  keepFirst(installer.SetDescription(kServiceDescription));
  keepFirst(installer.SetFailureActions({kResetPeriodSeconds, kFirstRestartMs, kSecondRestartMs}));
  keepFirst(installer.SetFailureActionsOnNonCrash(true));
  return result;
}

}  // namespace

std::uint32_t ManageServiceInstallation(bool install, bool uninstall, InstallationSeams seams) {
  os::ServiceInstaller& installer = seams.installer;
  if (const os::WinError error = installer.Connect()) return error;
  std::uint32_t result = installer.Open(kServiceName);
  const bool exists = result == os::kErrorSuccess;
  if (!exists && result != os::kErrorServiceDoesNotExist) {
    installer.Close();
    return result;
  }
  // Without a service, result stays kErrorServiceDoesNotExist, which Install clears and the last
  // return replaces with success.
  if (exists) result = StopAndWait(installer, seams.clock);

  if (install) {
    result = Install(installer, exists, result, seams.fileSystem);
    installer.Close();
    return result;
  }
  if (exists) {
    if (uninstall && result == os::kErrorSuccess) result = installer.Delete();
    installer.CloseService();
  }
  installer.Close();
  return exists ? result : os::kErrorSuccess;
}

int ServiceProgramMain(int argc, char** argv, ProgramSeams seams) {
  if (argc == 2) {
    const std::string_view option = argv[1];
    const auto manage = [&](bool install, bool uninstall) {
      const auto installer = os::MakeSystemServiceInstaller();
      return static_cast<int>(ManageServiceInstallation(install, uninstall, {*installer}));
    };
    if (option == "--install") return manage(true, false);
    if (option == "--stop") return manage(false, false);
    if (option == "--uninstall") return manage(false, true);
    return static_cast<int>(os::kErrorInvalidParameter);
  }
  // Static, so that the state and its status reporter outlive this call; the control thread may
  // still report through it.
  static ServiceState state;
  const os::WinError dispatched = seams.host.RunDispatcher(kServiceName, [&] {
    ServiceMainOptions options;
    options.host = &seams.host;
    VpnServiceMain(state, seams.components, options);
  });
  return dispatched == os::kErrorSuccess ? 0 : kDispatcherFailed;
}

}  // namespace tovi::service
