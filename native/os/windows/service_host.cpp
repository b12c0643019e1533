/*
 * Connects the program to the Windows service control manager and starts and ends its use of
 * Winsock. RunDispatcher blocks while Windows calls the service main on another thread; that main
 * is expected to call RegisterHandler before ReportStatus, which needs the status handle. The
 * service main callback carries no context pointer, so it finds its host through the single static
 * instance, while the control handler gets the host as its context.
 */
#include "tovi/os/service_host.h"

#include <windows.h>
#include <winsock2.h>

#include <mutex>
#include <string>

namespace tovi::os {

namespace {

class WindowsServiceHost final : public ServiceHost {
 public:
  WinError RunDispatcher(std::string_view name, std::function<void()> main) override {
    // Stored before the dispatcher starts, since the service thread reads it.
    main_ = std::move(main);
    const std::wstring wide(name.begin(), name.end());
    // The null entry marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(wide.c_str()), &ServiceMainTrampoline},
                                    {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) return ::GetLastError();
    return kErrorSuccess;
  }

  WinError RegisterHandler(std::string_view name, ServiceControlHandler handler) override {
    {
      // Controls arrive on the dispatcher's thread, so the handler is set and read under the lock.
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
    }
    const std::wstring wide(name.begin(), name.end());
    status_ = ::RegisterServiceCtrlHandlerExW(wide.c_str(), &HandlerTrampoline, this);
    if (status_ == nullptr) return ::GetLastError();
    return kErrorSuccess;
  }

  void ReportStatus(const ServiceStatusRecord& record) override {
    // Before a successful RegisterHandler there is no handle to report to, and the record is
    // dropped.
    if (status_ == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = record.serviceType;
    status.dwCurrentState = record.currentState;
    status.dwControlsAccepted = record.controlsAccepted;
    status.dwWin32ExitCode = record.win32ExitCode;
    status.dwServiceSpecificExitCode = record.serviceSpecificExitCode;
    status.dwCheckPoint = record.checkPoint;
    status.dwWaitHint = record.waitHint;
    ::SetServiceStatus(status_, &status);
  }

 private:
  static void WINAPI ServiceMainTrampoline(DWORD, LPWSTR*);
  static DWORD WINAPI HandlerTrampoline(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WindowsServiceHost*>(context);
    ServiceControlHandler handler;
    {
      // The handler is copied under the lock and called outside it, so a slow handler does not
      // block RegisterHandler.
      std::lock_guard lock(self->mutex_);
      handler = self->handler_;
    }
    return handler ? handler(control) : NO_ERROR;
  }

  std::function<void()> main_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  std::mutex mutex_;
  ServiceControlHandler handler_;
};

WindowsServiceHost& Instance() {
  static WindowsServiceHost control;
  return control;
}

void WINAPI WindowsServiceHost::ServiceMainTrampoline(DWORD, LPWSTR*) {
  if (Instance().main_) Instance().main_();
}

}  // namespace

SocketLibrary::~SocketLibrary() {
  if (started_) ::WSACleanup();
}

WinError SocketLibrary::Start() {
  WSADATA data{};
  // WSAStartup returns its error code directly. Only a successful start is paired with WSACleanup
  // in the destructor.
  if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data)) return static_cast<WinError>(error);
  started_ = true;
  return kErrorSuccess;
}

ServiceHost& SystemServiceHost() {
  return Instance();
}

}  // namespace tovi::os
