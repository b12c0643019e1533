/*
 * RunHostProgram claims a named mutex first, so a second start ends before it touches a console,
 * COM or the engine. It then builds the engine's project from paths beside the executable and the
 * command line, opens a HostWindow at PrimaryMonitorWindowGeometry's place and runs the message
 * loop until a quit message. The order of its locals matters: the mutex outlives the COM
 * apartment, and the apartment outlives the window.
 */
#include "tovi/host/win32/host_program.h"

#include <windows.h>

#include <objbase.h>

#include <io.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "tovi/common/native_log.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/host/application_arguments.h"
#include "tovi/host/engine/view_controller.h"
#include "tovi/host/win32/host_window.h"

namespace tovi::host::win32 {

namespace {

constexpr wchar_t kDataFolderName[] = L"data";
constexpr wchar_t kIcuDataFileName[] = L"icudtl.dat";
constexpr wchar_t kApplicationFileName[] = L"app.so";

class MutexHandle {
 public:
  explicit MutexHandle(HANDLE handle) : handle_(handle) {}
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;
  ~MutexHandle() {
    if (handle_) ::CloseHandle(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// CoUninitialize is owed for each successful CoInitializeEx, S_FALSE included, and must not follow
// a failed one.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

engine::EngineProject DataFolderProject() {
  const std::wstring data = (ExecutableDirectory() / kDataFolderName).wstring();
  engine::EngineProject project;
  project.assetsPath = data + L"\\" + engine::kAssetFolderName;
  project.icuDataPath = data + L"\\" + kIcuDataFileName;
  project.aotLibraryPath = data + L"\\" + kApplicationFileName;
  project.entrypointArguments = CommandLineArguments();
  return project;
}

void RaiseFirstInstance() {
  if (const HWND window = ::FindWindowW(nullptr, kMainWindowTitle)) {
    ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
  }
}

}  // namespace

PixelRect PrimaryMonitorWindowGeometry() {
  const HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  const int dpi = static_cast<int>(engine::EngineDpiForMonitor(monitor));
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // Stays empty when the monitor cannot be read, which gives the default place. A work area of
  // 1920 x 1040 at 0,0 and 144 DPI gives 550 x 633 at 365,30.
  std::optional<PixelRect> workArea;
  if (monitor && ::GetMonitorInfoW(monitor, &info)) {
    workArea = PixelRect{info.rcWork.left, info.rcWork.top, info.rcWork.right - info.rcWork.left,
                         info.rcWork.bottom - info.rcWork.top};
  }
  return MainWindowGeometry(workArea, dpi);
}

void AttachDebugConsole() {
  // Fails when the process already has a console; the streams are then left as they are.
  if (!::AllocConsole()) return;
  FILE* stream = nullptr;
  if (::_wfreopen_s(&stream, L"CONOUT$", L"w", stdout) != 0) {
    ::_dup2(::_fileno(stdout), 1);
  }
  if (::_wfreopen_s(&stream, L"CONOUT$", L"w", stderr) != 0) {
    ::_dup2(::_fileno(stdout), 2);
  }
  std::ios::sync_with_stdio();
  engine::ResyncEngineOutputStreams();
}

int RunHostProgram() {
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kSingleInstanceMutexName);
  // Read at once, before another call can replace it: CreateMutexW returns a valid handle for an
  // existing mutex too, so the handle alone does not reveal a second start.
  const DWORD created = ::GetLastError();
  MutexHandle instance(mutex);
  if (instance && created == ERROR_ALREADY_EXISTS) {
    RaiseFirstInstance();
    return 0;
  }

  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) AttachDebugConsole();

  ComApartment apartment;
  // Stays 1 unless the loop ends on WM_QUIT, so a failed creation or an exception needs no code of
  // its own.
  int exitCode = 1;
  try {
    const engine::EngineProject project = DataFolderProject();
    auto window = std::make_unique<HostWindow>(project);
    const PixelRect geometry = PrimaryMonitorWindowGeometry();
    if (window->CreateHostWindow(kMainWindowTitle, {geometry.x, geometry.y},
                                 {geometry.width, geometry.height})) {
      window->SetQuitWhenClosed(true);
      MSG message;
      BOOL got = 0;
      // GetMessageW gives -1 on an error, so a plain non-zero test would go on dispatching after a
      // failure.
      while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      if (got == 0) exitCode = 0;
    }
    window.reset();
  } catch (const std::exception& error) {
    WriteNativeLog(error.what());
  }
  return exitCode;
}

}  // namespace tovi::host::win32
