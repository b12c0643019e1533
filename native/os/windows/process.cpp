#include "tovi/os/process.h"

#include <windows.h>

#include <string>

#include "handles.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueFileHandle;
using windows_layer::UniqueHandle;

constexpr wchar_t kNullDevice[] = L"NUL";

SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

WinError Utf8ToWide(const std::string& text, std::wstring& out) {
  if (text.empty()) {
    out.clear();
    return kErrorSuccess;
  }
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return ::GetLastError();
  out.assign(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), length);
  return kErrorSuccess;
}

class WindowsStandardHandle final : public StandardHandle {
 public:
  explicit WindowsStandardHandle(UniqueFileHandle handle) : handle_(std::move(handle)) {}
  HANDLE Get() const { return handle_.Get(); }

 private:
  UniqueFileHandle handle_;
};

class WindowsJob final : public Job {
 public:
  explicit WindowsJob(UniqueHandle job) : job_(std::move(job)) {}
  HANDLE Get() const { return job_.Get(); }

  WinError Terminate(std::uint32_t exitCode) override {
    return ::TerminateJobObject(job_.Get(), exitCode) ? kErrorSuccess : ::GetLastError();
  }

 private:
  UniqueHandle job_;
};

class WindowsProcess final : public Process {
 public:
  explicit WindowsProcess(const PROCESS_INFORMATION& information)
      : process_(information.hProcess),
        thread_(information.hThread),
        processId_(information.dwProcessId),
        threadId_(information.dwThreadId) {}

  std::uint32_t Id() const override { return processId_; }
  std::uint32_t ThreadId() const override { return threadId_; }

  WinError AssignToJob(Job& job) override {
    auto* windowsJob = dynamic_cast<WindowsJob*>(&job);
    if (windowsJob == nullptr) return kErrorInvalidHandle;
    return ::AssignProcessToJobObject(windowsJob->Get(), process_.Get()) ? kErrorSuccess
                                                                         : ::GetLastError();
  }

  WinError Resume() override {
    return ::ResumeThread(thread_.Get()) == static_cast<DWORD>(-1) ? ::GetLastError()
                                                                   : kErrorSuccess;
  }

  WinError ExitCode(std::uint32_t& out) override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.Get(), &code)) return ::GetLastError();
    out = code;
    return kErrorSuccess;
  }

  WinError Terminate(std::uint32_t exitCode) override {
    return ::TerminateProcess(process_.Get(), exitCode) ? kErrorSuccess : ::GetLastError();
  }

  WaitResult Wait(std::chrono::milliseconds timeout) override {
    switch (::WaitForSingleObject(process_.Get(), static_cast<DWORD>(timeout.count()))) {
      case WAIT_OBJECT_0:
        return WaitResult::kEnded;
      case WAIT_TIMEOUT:
        return WaitResult::kTimedOut;
      default:
        return WaitResult::kFailed;
    }
  }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t processId_;
  std::uint32_t threadId_;
};

HANDLE RawHandle(StandardHandle* handle) {
  auto* windowsHandle = dynamic_cast<WindowsStandardHandle*>(handle);
  return windowsHandle == nullptr ? nullptr : windowsHandle->Get();
}

class WindowsProcesses final : public Processes {
 public:
  WinError CreateOutputFile(const std::filesystem::path& path,
                            std::unique_ptr<StandardHandle>& out) override {
    SECURITY_ATTRIBUTES attributes = Inheritable();
    UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return ::GetLastError();
    out = std::make_unique<WindowsStandardHandle>(std::move(file));
    return kErrorSuccess;
  }

  WinError OpenNullInput(std::unique_ptr<StandardHandle>& out) override {
    SECURITY_ATTRIBUTES attributes = Inheritable();
    UniqueFileHandle file(::CreateFileW(kNullDevice, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return ::GetLastError();
    out = std::make_unique<WindowsStandardHandle>(std::move(file));
    return kErrorSuccess;
  }

  WinError CreateKillOnCloseJob(std::unique_ptr<Job>& out) override {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid()) return ::GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
      return ::GetLastError();
    }
    out = std::make_unique<WindowsJob>(std::move(job));
    return kErrorSuccess;
  }

  WinError StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) override {
    std::wstring commandLine;
    if (const WinError error = Utf8ToWide(start.commandLine, commandLine)) return error;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = RawHandle(start.input);
    startup.hStdOutput = RawHandle(start.output);
    startup.hStdError = RawHandle(start.error);
    PROCESS_INFORMATION information{};
    if (!::CreateProcessW(start.application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                          start.workingDirectory.c_str(), &startup, &information)) {
      return ::GetLastError();
    }
    out = std::make_unique<WindowsProcess>(information);
    return kErrorSuccess;
  }
};

}  // namespace

Processes& SystemProcesses() {
  static WindowsProcesses processes;
  return processes;
}

}  // namespace tovi::os
