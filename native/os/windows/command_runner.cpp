/*
 * Runs a program to its end or to a time limit and tells the caller how it went, and finds the
 * Windows system folder. The return value says whether the program could be started; what became
 * of it goes into the outcome.
 */
#include "tovi/os/command_runner.h"

#include <windows.h>

#include <string>

#include "handles.h"

namespace tovi::os {

namespace {

// The system folder buffer.
constexpr UINT kSystemFolderLength = 260;

class WindowsCommandRunner final : public CommandRunner {
 public:
  WinError SystemFolder(std::filesystem::path& out) override {
    wchar_t folder[kSystemFolderLength] = {};
    const UINT length = ::GetSystemDirectoryW(folder, kSystemFolderLength);
    if (length == 0) return ::GetLastError();
    // With too small a buffer the call returns the size it needs, so a result of 260 or more means
    // the folder was not written.
    if (length >= kSystemFolderLength) return kErrorInsufficientBuffer;
    out = std::filesystem::path(std::wstring(folder, length));
    return kErrorSuccess;
  }

  WinError Run(const std::filesystem::path& application, std::u16string_view commandLine,
               std::chrono::milliseconds limit, CommandOutcome& outcome) override {
    // A private copy, since CreateProcessW may write into the command line.
    std::wstring line(commandLine.begin(), commandLine.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
      return ::GetLastError();
    }
    const windows_layer::UniqueHandle processHandle(process.hProcess);
    const windows_layer::UniqueHandle threadHandle(process.hThread);
    // Reset only once the child runs; a failed start leaves the caller's outcome as it was.
    outcome = CommandOutcome{};
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, kErrorTimeout);
      outcome.timedOut = true;
      // A child stopped at the limit still counts as a successful run: timedOut is set and
      // exitCodeRead stays false.
      return kErrorSuccess;
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process.hProcess, &code)) {
      outcome.exitCodeRead = true;
      outcome.exitCode = code;
    }
    return kErrorSuccess;
  }
};

}  // namespace

CommandRunner& SystemCommandRunner() {
  static WindowsCommandRunner runner;
  return runner;
}

}  // namespace tovi::os
