/*
 * Creates child processes whose standard handles, inherited handles and lifetime are under the
 * parent's control. A caller first gets handles from CreateOutputFile and OpenNullInput, puts them
 * in a ProcessStart and passes it to StartSuspended, which returns a process whose main thread has
 * not run yet. That pause leaves room to call AssignToJob before Resume, so that whatever the
 * child starts later falls under the job too. The wrapper classes own their Windows handles and
 * close them when destroyed, while the interfaces they implement keep Windows types away from
 * callers.
 */
#include "tovi/os/process.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "handles.h"
#include "tovi/os/win32_calls.h"

namespace tovi::os {

namespace {

using windows_layer::UniqueFileHandle;
using windows_layer::UniqueHandle;

constexpr wchar_t kNullDevice[] = L"NUL";

// A null security descriptor gives the default access rights. The inherit flag only makes a handle
// eligible, and InheritedHandleList then decides which handles a child really gets.
SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

// Converts in two passes, one to measure and one to fill. Malformed UTF-8 is an error and leaves
// out as it was, because the measuring pass already rejects it.
WinError Utf8ToWide(const std::string& text, std::wstring& out) {
  // MultiByteToWideChar treats a length of zero as an invalid parameter, so empty text is answered
  // here.
  if (text.empty()) {
    out.clear();
    return kErrorSuccess;
  }
  // The explicit byte count means no terminator is counted: the two bytes C3 A9 give a length of
  // 1.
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

// Closing the last handle of a job made by CreateKillOnCloseJob ends the processes still in it, so
// this object must live as long as they should run.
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
  // Takes ownership of both handles in the record; the caller must not close them.
  explicit WindowsProcess(const PROCESS_INFORMATION& information)
      : process_(information.hProcess),
        thread_(information.hThread),
        processId_(information.dwProcessId),
        threadId_(information.dwThreadId) {}

  std::uint32_t Id() const override { return processId_; }
  std::uint32_t ThreadId() const override { return threadId_; }

  WinError AssignToJob(Job& job) override {
    // Only a job made by this implementation has a native handle to use; another Job type is
    // refused.
    auto* windowsJob = dynamic_cast<WindowsJob*>(&job);
    if (windowsJob == nullptr) return kErrorInvalidHandle;
    return ::AssignProcessToJobObject(windowsJob->Get(), process_.Get()) ? kErrorSuccess
                                                                         : ::GetLastError();
  }

  WinError Resume() override {
    // ResumeThread returns the previous suspend count, 1 for a freshly started process, and the
    // DWORD form of -1 on failure.
    return ::ResumeThread(thread_.Get()) == static_cast<DWORD>(-1) ? ::GetLastError()
                                                                   : kErrorSuccess;
  }

  WinError ExitCode(std::uint32_t& out) override {
    DWORD code = 0;
    // A process that is still running reports 259 (STILL_ACTIVE) and the call succeeds, so the
    // code is final only after Wait has returned kEnded.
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
  // The cast gives null for a null pointer as well as for a foreign type, so a stream left out of
  // ProcessStart becomes a null handle.
  auto* windowsHandle = dynamic_cast<WindowsStandardHandle*>(handle);
  return windowsHandle == nullptr ? nullptr : windowsHandle->Get();
}

// A process attribute list naming the only handles a child inherits: without it a child
// inherits every inheritable handle of its parent, whoever in the parent made it.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  // The destructor deletes the attribute list inside storage_, so a copy would lead to a second
  // delete of the same list.
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(List());
  }

  WinError Build() {
    const Win32Calls& calls = ActiveWin32Calls();
    SIZE_T size = 0;
    // This first call is expected to fail: it has no buffer and only reports the bytes needed for
    // one attribute. A size still at zero is the real failure.
    calls.initializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return ::GetLastError();
    storage_.assign(size, std::byte{0});
    if (!calls.initializeProcThreadAttributeList(List(), 1, 0, &size)) return ::GetLastError();
    // Set before the update, so that the destructor also releases the list when the update fails.
    initialized_ = true;
    // The list keeps a pointer to the handle array and does not copy it, so handles_ must stay
    // unchanged until the process has been created and the list deleted.
    if (!calls.updateProcThreadAttribute(List(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
      return ::GetLastError();
    }
    return kErrorSuccess;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST List() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

// The distinct standard handles, in the order input, output, error.
std::vector<HANDLE> StandardHandles(const ProcessStart& start) {
  std::vector<HANDLE> handles;
  for (StandardHandle* handle : {start.input, start.output, start.error}) {
    const HANDLE raw = RawHandle(handle);
    // Output and error may share one file: input A, output B and error B give the list A, B.
    if (raw != nullptr && std::find(handles.begin(), handles.end(), raw) == handles.end()) {
      handles.push_back(raw);
    }
  }
  return handles;
}

class WindowsProcesses final : public Processes {
 public:
  WinError CreateOutputFile(const std::filesystem::path& path,
                            std::unique_ptr<StandardHandle>& out) override {
    SECURITY_ATTRIBUTES attributes = Inheritable();
    // CREATE_ALWAYS empties an existing file. The share mode lets others read or write the file
    // while the child has it open.
    UniqueFileHandle file(ActiveWin32Calls().createFile(
        path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return ::GetLastError();
    out = std::make_unique<WindowsStandardHandle>(std::move(file));
    return kErrorSuccess;
  }

  WinError OpenNullInput(std::unique_ptr<StandardHandle>& out) override {
    SECURITY_ATTRIBUTES attributes = Inheritable();
    UniqueFileHandle file(
        ActiveWin32Calls().createFile(kNullDevice, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return ::GetLastError();
    out = std::make_unique<WindowsStandardHandle>(std::move(file));
    return kErrorSuccess;
  }

  WinError CreateKillOnCloseJob(std::unique_ptr<Job>& out) override {
    // Null attributes make the job handle non-inheritable, so a child cannot keep the job open
    // after the parent lets go of it.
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

  // Sets out only on success. The command line must be valid UTF-8, and at least one standard
  // handle must be given.
  WinError StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) override {
    std::wstring commandLine;
    if (const WinError error = Utf8ToWide(start.commandLine, commandLine)) return error;
    const std::vector<HANDLE> handles = StandardHandles(start);
    if (handles.empty()) return kErrorInvalidHandle;
    // Must outlive the createProcess call, which reads the attribute list through startup.
    InheritedHandleList inherited(handles);
    if (const WinError error = inherited.Build()) return error;
    STARTUPINFOEXW startup{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT below, tells
    // Windows that an attribute list follows the plain startup data.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = RawHandle(start.input);
    startup.StartupInfo.hStdOutput = RawHandle(start.output);
    startup.StartupInfo.hStdError = RawHandle(start.error);
    startup.lpAttributeList = inherited.List();
    PROCESS_INFORMATION information{};
    // Inheritance has to be TRUE for the handle list to take effect. The command line is passed as
    // a writable buffer because CreateProcessW may modify it in place.
    if (!ActiveWin32Calls().createProcess(
            start.application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
            start.workingDirectory.c_str(), &startup.StartupInfo, &information)) {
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
