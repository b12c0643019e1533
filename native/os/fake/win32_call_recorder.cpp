#ifdef _WIN32
#include "tovi/os/fake/win32_call_recorder.h"

#include <algorithm>
#include <utility>

namespace tovi::os::fake {

namespace {

Win32CallRecorder* active = nullptr;

std::uintptr_t Value(HANDLE handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

std::wstring Text(LPCWSTR text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

HANDLE WINAPI RecordCreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                    DWORD maxInstances, DWORD outSize, DWORD inSize, DWORD timeout,
                                    LPSECURITY_ATTRIBUTES attributes) {
  DWORD error = ERROR_SUCCESS;
  if (active->NextPipeCreationFails(error)) {
    active->Record([&] {
      RecordedCall c;
      c.name = "CreateNamedPipeW";
      c.path = Text(name);
      c.value = openMode;
      c.ok = false;
      c.error = error;
      return c;
    }());
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE pipe = active->Real().createNamedPipe(name, openMode, pipeMode, maxInstances,
                                                     outSize, inSize, timeout, attributes);
  error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "CreateNamedPipeW";
    c.path = Text(name);
    c.handle = Value(pipe);
    c.value = openMode;
    c.ok = pipe != INVALID_HANDLE_VALUE;
    if (!c.ok) c.error = error;
    return c;
  }());
  ::SetLastError(error);
  return pipe;
}

BOOL WINAPI RecordDisconnectNamedPipe(HANDLE pipe) {
  const bool fails = active->NextDisconnectFails();
  const BOOL ok = fails ? FALSE : active->Real().disconnectNamedPipe(pipe);
  const DWORD error = fails ? ERROR_BAD_PIPE : ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "DisconnectNamedPipe";
    c.handle = Value(pipe);
    c.ok = ok != FALSE;
    return c;
  }());
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordGetNamedPipeClientProcessId(HANDLE pipe, PULONG pid) {
  const BOOL ok = active->Real().getNamedPipeClientProcessId(pipe, pid);
  const DWORD error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "GetNamedPipeClientProcessId";
    c.handle = Value(pipe);
    c.value = ok ? static_cast<std::uint32_t>(*pid) : 0;
    c.ok = ok != FALSE;
    return c;
  }());
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                           LPOVERLAPPED overlapped) {
  active->Record([&] {
    RecordedCall c;
    c.name = "ReadFile";
    c.handle = Value(file);
    c.size = size;
    return c;
  }());
  return active->Real().readFile(file, buffer, size, read, overlapped);
}

BOOL WINAPI RecordWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  active->Record([&] {
    RecordedCall c;
    c.name = "WriteFile";
    c.handle = Value(file);
    c.size = size;
    return c;
  }());
  return active->Real().writeFile(file, buffer, size, written, overlapped);
}

HANDLE WINAPI RecordOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  const HANDLE process = active->Real().openProcess(access, inherit, pid);
  const DWORD error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "OpenProcess";
    c.handle = Value(process);
    c.value = pid;
    c.size = access;
    c.inherit = inherit != FALSE;
    c.ok = process != nullptr;
    return c;
  }());
  ::SetLastError(error);
  return process;
}

BOOL WINAPI RecordQueryFullProcessImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  const BOOL ok = active->Real().queryFullProcessImageName(process, flags, name, size);
  const DWORD error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "QueryFullProcessImageNameW";
    c.path = ok ? std::wstring(name, *size) : std::wstring();
    c.handle = Value(process);
    c.ok = ok != FALSE;
    return c;
  }());
  ::SetLastError(error);
  return ok;
}

HANDLE WINAPI RecordCreateFile(LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                               HANDLE pattern) {
  const HANDLE file =
      active->Real().createFile(path, access, share, attributes, disposition, flags, pattern);
  const DWORD error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "CreateFileW";
    c.path = Text(path);
    c.handle = Value(file);
    c.value = access;
    c.inherit = attributes != nullptr && attributes->bInheritHandle;
    c.ok = file != INVALID_HANDLE_VALUE;
    return c;
  }());
  ::SetLastError(error);
  return file;
}

BOOL WINAPI RecordGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out) {
  const BOOL ok = active->Real().getFileInformationByHandle(file, out);
  const DWORD error = ::GetLastError();
  // Another file of the same volume: the index alone differs.
  if (ok && active->TakeIdentityAlteration()) out->nFileIndexLow ^= 0x5a5a5a5a;
  active->Record([&] {
    RecordedCall c;
    c.name = "GetFileInformationByHandle";
    c.handle = Value(file);
    c.value = ok ? out->nFileIndexLow : 0;
    c.ok = ok != FALSE;
    return c;
  }());
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordInitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                                    DWORD flags, PSIZE_T size) {
  const BOOL ok = active->Real().initializeProcThreadAttributeList(list, count, flags, size);
  const DWORD error = ::GetLastError();
  active->Record([&] {
    RecordedCall c;
    c.name = "InitializeProcThreadAttributeList";
    c.handle = reinterpret_cast<std::uintptr_t>(list);
    c.value = count;
    c.ok = ok != FALSE;
    return c;
  }());
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                            DWORD_PTR attribute, PVOID value, SIZE_T size,
                                            PVOID previous, PSIZE_T returned) {
  RecordedCall call;
  call.name = "UpdateProcThreadAttribute";
  call.handle = reinterpret_cast<std::uintptr_t>(list);
  call.value = static_cast<std::uint32_t>(attribute);
  call.size = static_cast<std::uint32_t>(size);
  if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST && value != nullptr) {
    const auto* handles = static_cast<const HANDLE*>(value);
    for (SIZE_T i = 0; i < size / sizeof(HANDLE); ++i) call.handles.push_back(Value(handles[i]));
  }
  const BOOL ok = active->Real().updateProcThreadAttribute(list, flags, attribute, value, size,
                                                           previous, returned);
  const DWORD error = ::GetLastError();
  call.ok = ok != FALSE;
  active->Record(std::move(call));
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordCreateProcess(LPCWSTR application, LPWSTR commandLine,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                LPPROCESS_INFORMATION information) {
  RecordedCall call;
  call.name = "CreateProcessW";
  call.path = Text(application);
  call.value = flags;
  call.size = startup != nullptr ? startup->cb : 0;
  call.inherit = inherit != FALSE;
  if (startup != nullptr && (flags & EXTENDED_STARTUPINFO_PRESENT) &&
      startup->cb >= sizeof(STARTUPINFOEXW)) {
    call.handle = reinterpret_cast<std::uintptr_t>(
        reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList);
  }
  const BOOL ok =
      active->Real().createProcess(application, commandLine, processAttributes, threadAttributes,
                                   inherit, flags, environment, folder, startup, information);
  const DWORD error = ::GetLastError();
  call.ok = ok != FALSE;
  active->Record(std::move(call));
  ::SetLastError(error);
  return ok;
}

}  // namespace

Win32CallRecorder::Win32CallRecorder() : real_(ActiveWin32Calls()) {
  active = this;
  Win32Calls& calls = ActiveWin32Calls();
  calls.createNamedPipe = &RecordCreateNamedPipe;
  calls.disconnectNamedPipe = &RecordDisconnectNamedPipe;
  calls.getNamedPipeClientProcessId = &RecordGetNamedPipeClientProcessId;
  calls.readFile = &RecordReadFile;
  calls.writeFile = &RecordWriteFile;
  calls.openProcess = &RecordOpenProcess;
  calls.queryFullProcessImageName = &RecordQueryFullProcessImageName;
  calls.createFile = &RecordCreateFile;
  calls.getFileInformationByHandle = &RecordGetFileInformationByHandle;
  calls.initializeProcThreadAttributeList = &RecordInitializeProcThreadAttributeList;
  calls.updateProcThreadAttribute = &RecordUpdateProcThreadAttribute;
  calls.createProcess = &RecordCreateProcess;
}

Win32CallRecorder::~Win32CallRecorder() {
  ActiveWin32Calls() = real_;
  active = nullptr;
}

void Win32CallRecorder::FailPipeCreations(int allowed, int count, DWORD error) {
  std::lock_guard lock(mutex_);
  allowedCreations_ = allowed;
  failingCreations_ = count;
  creationError_ = error;
}

void Win32CallRecorder::FailDisconnects(int count) {
  std::lock_guard lock(mutex_);
  failingDisconnects_ = count;
}

bool Win32CallRecorder::NextDisconnectFails() {
  std::lock_guard lock(mutex_);
  if (failingDisconnects_ == 0) return false;
  --failingDisconnects_;
  return true;
}

void Win32CallRecorder::AlterNextFileIdentity() {
  std::lock_guard lock(mutex_);
  alterIdentity_ = true;
}

std::vector<RecordedCall> Win32CallRecorder::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int Win32CallRecorder::Count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(
      calls_.begin(), calls_.end(), [&](const RecordedCall& call) { return call.name == name; }));
}

bool Win32CallRecorder::WaitForCount(std::string_view name, int count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] {
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const RecordedCall& call) { return call.name == name; }) >= count;
  });
}

void Win32CallRecorder::Record(RecordedCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  recorded_.notify_all();
}

bool Win32CallRecorder::NextPipeCreationFails(DWORD& error) {
  std::lock_guard lock(mutex_);
  if (creations_++ < allowedCreations_ || failingCreations_ == 0) return false;
  if (failingCreations_ > 0) --failingCreations_;
  error = creationError_;
  return true;
}

bool Win32CallRecorder::TakeIdentityAlteration() {
  std::lock_guard lock(mutex_);
  return std::exchange(alterIdentity_, false);
}

}  // namespace tovi::os::fake
#endif
