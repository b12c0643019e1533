// The program's entry: run as the service under the service manager, or install, stop or
// remove the service and exit with the Windows error of the outcome.
#pragma once

#include <cstdint>

#include "tovi/os/clock.h"
#include "tovi/os/file_system.h"
#include "tovi/os/service_host.h"
#include "tovi/os/service_installer.h"
#include "vpn_service_main.h"

namespace tovi::service {

inline constexpr std::string_view kServiceDescription =
    "On-demand tovi-connect VPN engine, adapter, DNS and routes";
// LocalSystem and Administrators full access; interactive users may query and start the
// service, not stop, change or delete it.
inline constexpr std::u16string_view kServiceSecurityDescriptor =
    u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLCRP;;;IU)";
#ifdef _WIN32
inline constexpr std::string_view kServiceProgramFileName = "tovi_vpn_service.exe";
#else
inline constexpr std::string_view kServiceProgramFileName = "tovi_vpn_service";
#endif
inline constexpr std::chrono::milliseconds kStopPollInterval{100};
inline constexpr std::chrono::milliseconds kStopWaitLimit{30000};

struct InstallationSeams {
  os::ServiceInstaller& installer;
  os::FileSystem& fileSystem = os::SystemFileSystem();
  os::Clock& clock = os::SystemClock();
};

// (true, -) --install, (false, false) --stop, (false, true) --uninstall.
std::uint32_t ManageServiceInstallation(bool install, bool uninstall, InstallationSeams seams);

struct ProgramSeams {
  os::ServiceHost& host = os::SystemServiceHost();
  ServiceComponents components;
};

int ServiceProgramMain(int argc, char** argv, ProgramSeams seams);

}  // namespace tovi::service
