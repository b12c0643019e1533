/*
 * Installs, changes and removes a Windows service through the service control manager. Connect
 * must come first, as it opens the manager handle that Open and Create use; either of those then
 * sets the service handle on which the other operations act. Each step reports its own Windows
 * error and undoes nothing, so the caller decides the sequence and how to handle a partial setup.
 */
#include "tovi/os/service_installer.h"

#include <windows.h>

#include <sddl.h>

#include <string>
#include <vector>

#include "handles.h"

namespace tovi::os {

namespace {

struct ServiceHandleTraits {
  // The service API signals failure with a null handle, not with INVALID_HANDLE_VALUE.
  static SC_HANDLE Invalid() { return nullptr; }
  static void Close(SC_HANDLE handle) { ::CloseServiceHandle(handle); }
};
using UniqueServiceHandle = windows_layer::UniqueWin<SC_HANDLE, ServiceHandleTraits>;

// Turns each char into one wchar_t, which is correct for ASCII; UTF-8 sequences are not decoded.
std::wstring Wide(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

// Without the quotes, a path such as C:\Program Files\a.exe could be taken as the program
// C:\Program with arguments.
std::wstring QuotedProgram(const std::filesystem::path& program) {
  return L"\"" + program.wstring() + L"\"";
}

class WindowsServiceInstaller final : public ServiceInstaller {
 public:
  WinError Connect() override {
    manager_.Reset(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    return manager_.Valid() ? kErrorSuccess : ::GetLastError();
  }

  WinError Open(std::string_view name) override {
    // The rights match the later calls: DELETE for Delete, WRITE_DAC for SetSecurity, and
    // SERVICE_CHANGE_CONFIG for Reconfigure and the description and failure settings. Windows also
    // demands SERVICE_START for failure actions that restart the service.
    service_.Reset(::OpenServiceW(manager_.Get(), Wide(name).c_str(),
                                  DELETE | WRITE_DAC | SERVICE_CHANGE_CONFIG |
                                      SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
    return service_.Valid() ? kErrorSuccess : ::GetLastError();
  }

  WinError QueryState(std::uint32_t& state) override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service_.Get(), &status)) return ::GetLastError();
    state = status.dwCurrentState;
    return kErrorSuccess;
  }

  WinError SendStop() override {
    SERVICE_STATUS status{};
    // Success means the stop request was delivered, not that the service has stopped; QueryState
    // shows when it has.
    return ::ControlService(service_.Get(), SERVICE_CONTROL_STOP, &status) ? kErrorSuccess
                                                                           : ::GetLastError();
  }

  WinError Reconfigure(const ServiceDefinition& definition) override {
    const std::wstring path = QuotedProgram(definition.program);
    // Null arguments leave a setting as it is, while the empty string clears the dependencies. The
    // account is therefore named outright, to put back a service that was set to another one.
    return ::ChangeServiceConfigW(service_.Get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, L"",
                                  L"LocalSystem", nullptr, Wide(definition.displayName).c_str())
               ? kErrorSuccess
               : ::GetLastError();
  }

  WinError Create(const ServiceDefinition& definition) override {
    const std::wstring path = QuotedProgram(definition.program);
    // For a new service a null account already means LocalSystem, so Create and Reconfigure end
    // with the same account.
    service_.Reset(::CreateServiceW(
        manager_.Get(), Wide(definition.name).c_str(), Wide(definition.displayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    return service_.Valid() ? kErrorSuccess : ::GetLastError();
  }

  WinError SetSecurity(std::u16string_view sddl) override {
    const std::wstring text(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return ::GetLastError();
    }
    windows_layer::UniqueLocalMemory owned(descriptor);
    // Only the DACL is applied; an owner, group or audit part in the text has no effect.
    return ::SetServiceObjectSecurity(service_.Get(), DACL_SECURITY_INFORMATION, descriptor)
               ? kErrorSuccess
               : ::GetLastError();
  }

  WinError SetDescription(std::string_view description) override {
    std::wstring text = Wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return ::ChangeServiceConfig2W(service_.Get(), SERVICE_CONFIG_DESCRIPTION, &info)
               ? kErrorSuccess
               : ::GetLastError();
  }

  WinError SetFailureActions(const ServiceFailureActions& actions) override {
    // Windows repeats the last step for further failures, so the first two restart the service and
    // the third, fourth and later ones do nothing.
    SC_ACTION steps[3] = {{SC_ACTION_RESTART, actions.firstRestartMs},
                          {SC_ACTION_RESTART, actions.secondRestartMs},
                          {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW info{};
    // After this many seconds without a failure the count returns to zero, and the next failure
    // takes the first step again.
    info.dwResetPeriod = actions.resetPeriodSeconds;
    info.lpRebootMsg = nullptr;
    info.lpCommand = nullptr;
    info.cActions = 3;
    info.lpsaActions = steps;
    return ::ChangeServiceConfig2W(service_.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)
               ? kErrorSuccess
               : ::GetLastError();
  }

  WinError SetFailureActionsOnNonCrash(bool on) override {
    // When off, the actions run only if the process ends without reporting that it stopped. When
    // on, a reported stop with a nonzero exit code counts as a failure too.
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    return ::ChangeServiceConfig2W(service_.Get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)
               ? kErrorSuccess
               : ::GetLastError();
  }

  WinError Delete() override {
    // This marks the service for deletion. Windows removes it once it has stopped and all open
    // handles to it are closed, this object's handle included.
    return ::DeleteService(service_.Get()) ? kErrorSuccess : ::GetLastError();
  }

  // Keeps the manager connection, so another Open or Create can follow without a new Connect.
  void CloseService() override { service_.Reset(); }
  void Close() override {
    service_.Reset();
    manager_.Reset();
  }

 private:
  UniqueServiceHandle manager_;
  UniqueServiceHandle service_;
};

}  // namespace

std::unique_ptr<ServiceInstaller> MakeSystemServiceInstaller() {
  return std::make_unique<WindowsServiceInstaller>();
}

}  // namespace tovi::os
