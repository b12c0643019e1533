/*
 * Lets a client query a named service and, if asked for, start it. Open connects to the service
 * control manager and hands both handles to the returned ServiceControl, which then works
 * independently of the client object.
 */
#include "tovi/os/service_manager_client.h"

#include <windows.h>

#include <string>

#include "handles.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueServiceHandle;

class ScmService final : public ServiceControl {
 public:
  ScmService(UniqueServiceHandle manager, UniqueServiceHandle service)
      : manager_(std::move(manager)), service_(std::move(service)) {}

  WinError QueryState(ServiceRunState& out) override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service_.Get(), &status)) return ::GetLastError();
    // The numeric Windows state is passed on unchanged, so ServiceRunState has to use the same
    // numbers.
    out = static_cast<ServiceRunState>(status.dwCurrentState);
    return ERROR_SUCCESS;
  }

  WinError Start() override {
    // Returns once the start is under way, so QueryState may still show a pending start. A service
    // already running gives an error.
    return ::StartServiceW(service_.Get(), 0, nullptr) ? ERROR_SUCCESS : ::GetLastError();
  }

 private:
  UniqueServiceHandle manager_;
  UniqueServiceHandle service_;
};

class ScmClient final : public ServiceManagerClient {
 public:
  WinError Open(std::string_view name, bool forStart,
                std::unique_ptr<ServiceControl>& out) override {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.Valid()) return ::GetLastError();
    const std::wstring wideName(name.begin(), name.end());  // service names are ASCII
    // Asks for the start right only when needed, as ordinary users often lack it. Start on an
    // object opened without forStart is denied.
    const DWORD access = SERVICE_QUERY_STATUS | (forStart ? SERVICE_START : 0);
    UniqueServiceHandle service(::OpenServiceW(manager.Get(), wideName.c_str(), access));
    if (!service.Valid()) return ::GetLastError();
    out = std::make_unique<ScmService>(std::move(manager), std::move(service));
    return ERROR_SUCCESS;
  }
};

}  // namespace

ServiceManagerClient& SystemServiceManagerClient() {
  static ScmClient client;
  return client;
}

}  // namespace tovi::os
