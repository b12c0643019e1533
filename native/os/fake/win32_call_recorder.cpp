/*
 * Stands between the Windows layer and the Win32 entry points: the constructor saves the active
 * call table and puts recording functions in it, which note a call and pass it on to the saved
 * entry. A failure ordered by a test is decided first and takes the place of the real call, while
 * an altered file identity is worked into a real result. The functions reach the recorder through
 * one file-wide pointer, and its list and failure settings sit behind one mutex, because calls and
 * the waiting test may be on different threads.
 */
#ifdef _WIN32
#include "tovi/os/fake/win32_call_recorder.h"

#include <algorithm>
#include <utility>

namespace tovi::os::fake {

namespace {

// The table holds plain function pointers with no room for a context, so the entries find their
// recorder here. They use it without a null check: no call may still be running in them when the
// recorder is destroyed.
Win32CallRecorder* active = nullptr;

std::uintptr_t Value(HANDLE handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// A null name is legal for some calls, such as CreateProcessW with only a command line, and is
// recorded as empty.
std::wstring Text(LPCWSTR text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

// The real call, recorded as `describe` reads its result; the caller still finds the call's
// own last error, whatever recording it did.
template <typename Call, typename Describe>
auto Recorded(Call call, Describe describe) {
  const auto result = call();
  // Read at once, because the locking, allocating and notifying in Record may overwrite the
  // thread's last error.
  const DWORD error = ::GetLastError();
  // Runs after the call, so `describe` may read its out parameters. A test waiting for this record
  // can wake before the caller has its result.
  active->Record(describe(result, error));
  ::SetLastError(error);
  return result;
}

HANDLE WINAPI RecordCreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                    DWORD maxInstances, DWORD outSize, DWORD inSize, DWORD timeout,
                                    LPSECURITY_ATTRIBUTES attributes) {
  DWORD injected = ERROR_SUCCESS;
  // Asked exactly once per attempt, since asking advances the creation count; `injected` is
  // written only when the answer is true.
  const bool fails = active->NextPipeCreationFails(injected);
  return Recorded(
      [&] {
        if (!fails) {
          return active->Real().createNamedPipe(name, openMode, pipeMode, maxInstances, outSize,
                                                inSize, timeout, attributes);
        }
        ::SetLastError(injected);
        return INVALID_HANDLE_VALUE;
      },
      [&](HANDLE pipe, DWORD error) {
        const bool ok = pipe != INVALID_HANDLE_VALUE;
        // A failed creation is recorded with handle 0, not with the value of INVALID_HANDLE_VALUE.
        return RecordedCall{.name = "CreateNamedPipeW",
                            .path = Text(name),
                            .handle = ok ? Value(pipe) : 0,
                            .value = openMode,
                            .ok = ok,
                            .error = ok ? 0 : error};
      });
}

BOOL WINAPI RecordDisconnectNamedPipe(HANDLE pipe) {
  const bool fails = active->NextDisconnectFails();
  return Recorded(
      [&] {
        // With an injected failure the real function is not called, so the client stays connected.
        if (!fails) return active->Real().disconnectNamedPipe(pipe);
        ::SetLastError(ERROR_BAD_PIPE);
        return FALSE;
      },
      [&](BOOL ok, DWORD) {
        return RecordedCall{
            .name = "DisconnectNamedPipe", .handle = Value(pipe), .ok = ok != FALSE};
      });
}

BOOL WINAPI RecordGetNamedPipeClientProcessId(HANDLE pipe, PULONG pid) {
  return Recorded([&] { return active->Real().getNamedPipeClientProcessId(pipe, pid); },
                  [&](BOOL ok, DWORD) {
                    return RecordedCall{.name = "GetNamedPipeClientProcessId",
                                        .handle = Value(pipe),
                                        .value = ok ? static_cast<std::uint32_t>(*pid) : 0,
                                        .ok = ok != FALSE};
                  });
}

BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                           LPOVERLAPPED overlapped) {
  // Recorded before the call, so that a test sees a read that is still blocking. The record
  // therefore says nothing of the outcome: `ok` stays true even if the read fails, and `size` is
  // what was asked for, not what arrived. The last error needs no saving, as the real call comes
  // last.
  active->Record(RecordedCall{.name = "ReadFile", .handle = Value(file), .size = size});
  return active->Real().readFile(file, buffer, size, read, overlapped);
}

BOOL WINAPI RecordWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  // Recorded ahead of the write for the same reason as in RecordReadFile, with the same limits on
  // what the record tells.
  active->Record(RecordedCall{.name = "WriteFile", .handle = Value(file), .size = size});
  return active->Real().writeFile(file, buffer, size, written, overlapped);
}

HANDLE WINAPI RecordOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  return Recorded([&] { return active->Real().openProcess(access, inherit, pid); },
                  [&](HANDLE process, DWORD) {
                    // Here `value` is the process id, so the access rights go into `size`.
                    return RecordedCall{.name = "OpenProcess",
                                        .handle = Value(process),
                                        .value = pid,
                                        .size = access,
                                        .inherit = inherit != FALSE,
                                        .ok = process != nullptr};
                  });
}

BOOL WINAPI RecordQueryFullProcessImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  return Recorded(
      [&] { return active->Real().queryFullProcessImageName(process, flags, name, size); },
      [&](BOOL ok, DWORD) {
        // On success `*size` has changed from the buffer's capacity to the length without the
        // terminator; on failure neither it nor the buffer is used.
        return RecordedCall{.name = "QueryFullProcessImageNameW",
                            .path = ok ? std::wstring(name, *size) : std::wstring(),
                            .handle = Value(process),
                            .ok = ok != FALSE};
      });
}

HANDLE WINAPI RecordCreateFile(LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                               HANDLE pattern) {
  return Recorded(
      [&] {
        return active->Real().createFile(path, access, share, attributes, disposition, flags,
                                         pattern);
      },
      [&](HANDLE file, DWORD) {
        // Unlike a failed pipe creation, a failed open keeps INVALID_HANDLE_VALUE as its handle,
        // so tests should look at `ok`.
        return RecordedCall{.name = "CreateFileW",
                            .path = Text(path),
                            .handle = Value(file),
                            .value = access,
                            .inherit = attributes != nullptr && attributes->bInheritHandle,
                            .ok = file != INVALID_HANDLE_VALUE};
      });
}

BOOL WINAPI RecordGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION out) {
  return Recorded(
      [&] {
        // The alteration is taken only after a successful read; a failed one leaves it for the
        // next. XOR with a non-zero constant changes any index: 0 becomes 0x5a5a5a5a. The record
        // below holds the altered index, as the caller sees it.
        const BOOL ok = active->Real().getFileInformationByHandle(file, out);
        // Another file of the same volume: the index alone differs.
        if (ok && active->TakeIdentityAlteration()) out->nFileIndexLow ^= 0x5a5a5a5a;
        return ok;
      },
      [&](BOOL ok, DWORD) {
        return RecordedCall{.name = "GetFileInformationByHandle",
                            .handle = Value(file),
                            .value = ok ? out->nFileIndexLow : 0,
                            .ok = ok != FALSE};
      });
}

BOOL WINAPI RecordInitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                                    DWORD flags, PSIZE_T size) {
  return Recorded(
      [&] { return active->Real().initializeProcThreadAttributeList(list, count, flags, size); },
      [&](BOOL ok, DWORD) {
        // The usual first call with a null list, which only asks for the size, fails by design and
        // is recorded too, with handle 0 and `ok` false.
        return RecordedCall{.name = "InitializeProcThreadAttributeList",
                            .handle = reinterpret_cast<std::uintptr_t>(list),
                            .value = count,
                            .ok = ok != FALSE};
      });
}

BOOL WINAPI RecordUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                            DWORD_PTR attribute, PVOID value, SIZE_T size,
                                            PVOID previous, PSIZE_T returned) {
  RecordedCall call;
  call.name = "UpdateProcThreadAttribute";
  call.handle = reinterpret_cast<std::uintptr_t>(list);
  call.value = static_cast<std::uint32_t>(attribute);
  call.size = static_cast<std::uint32_t>(size);
  // The handles are copied before the call, while the caller's array is sure to be there. The size
  // is in bytes: 16 bytes in a 64-bit process are two handles.
  if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST && value != nullptr) {
    const auto* handles = static_cast<const HANDLE*>(value);
    for (SIZE_T i = 0; i < size / sizeof(HANDLE); ++i) call.handles.push_back(Value(handles[i]));
  }
  return Recorded(
      [&] {
        return active->Real().updateProcThreadAttribute(list, flags, attribute, value, size,
                                                        previous, returned);
      },
      [&](BOOL ok, DWORD) {
        call.ok = ok != FALSE;
        return std::move(call);
      });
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
  // Both the flag and the size must announce the extended record; otherwise the cast would read
  // past a plain STARTUPINFOW. The list's address matches the `handle` recorded by
  // UpdateProcThreadAttribute, which lets a test tie a child to its handle list.
  if (startup != nullptr && (flags & EXTENDED_STARTUPINFO_PRESENT) &&
      startup->cb >= sizeof(STARTUPINFOEXW)) {
    call.handle = reinterpret_cast<std::uintptr_t>(
        reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList);
  }
  return Recorded(
      [&] {
        return active->Real().createProcess(application, commandLine, processAttributes,
                                            threadAttributes, inherit, flags, environment, folder,
                                            startup, information);
      },
      [&](BOOL ok, DWORD) {
        call.ok = ok != FALSE;
        return std::move(call);
      });
}

}  // namespace

// The table is copied before any entry is replaced; copied later, `real_` would hold the recording
// functions, which would then call themselves without end.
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
  // The table is restored before the pointer is cleared, so that no new call enters a recording
  // function without a recorder.
  ActiveWin32Calls() = real_;
  active = nullptr;
}

void Win32CallRecorder::FailPipeCreations(int allowed, int count, DWORD error) {
  std::lock_guard lock(mutex_);
  // The creation count is not reset here: pipes made since the recorder's construction use up
  // `allowed` as well.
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
  // A flag, not a count: two requests before a read alter just one read.
  alterIdentity_ = true;
}

std::vector<RecordedCall> Win32CallRecorder::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int Win32CallRecorder::Count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Failed calls count as well, injected ones included.
  return static_cast<int>(std::count_if(
      calls_.begin(), calls_.end(), [&](const RecordedCall& call) { return call.name == name; }));
}

bool Win32CallRecorder::WaitForCount(std::string_view name, int count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Calls made before the wait count too, so it may return at once. The predicate counts for
  // itself because Count would lock the mutex that is already held here.
  return recorded_.wait_for(lock, timeout, [&] {
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const RecordedCall& call) { return call.name == name; }) >= count;
  });
}

void Win32CallRecorder::Record(RecordedCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  // Wakes all waiters, as they may be waiting for different names or counts.
  recorded_.notify_all();
}

bool Win32CallRecorder::NextPipeCreationFails(DWORD& error) {
  std::lock_guard lock(mutex_);
  // The increment comes first, so every attempt is counted. With `allowed` 1 and `count` 2, the
  // first attempt passes, the second and third fail, and the fourth passes because the failures
  // are used up. A count of -1 is never decremented and so never runs out.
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
