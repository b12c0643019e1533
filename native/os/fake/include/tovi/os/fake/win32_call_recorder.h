// Records the Windows layer's calls of the Win32 entry points in tovi/os/win32_calls.h, in
// order and with the arguments that matter, and lets a test make some of them fail: what a
// test cannot see from outside (which process was opened before the request was read, which
// handles a child was given) is read from here. Windows only; one recorder at a time.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovi/os/win32_calls.h"

namespace tovi::os::fake {

struct RecordedCall {
  std::string name{};                     // the Win32 name, as "OpenProcess"
  std::wstring path{};                    // the file, pipe or program named
  std::uintptr_t handle = 0;              // the handle the call worked on, or made
  std::uint32_t value = 0;                // process id, access rights or creation flags
  std::uint32_t size = 0;                 // bytes asked for, or the start-up record's size
  bool inherit = false;                   // CreateProcessW: handles inherited
  std::vector<std::uintptr_t> handles{};  // UpdateProcThreadAttribute: the handle list
  bool ok = true;
  std::uint32_t error = 0;  // GetLastError() after a failed CreateNamedPipeW
};

class Win32CallRecorder {
 public:
  // Replaces the entries of the active table; the destructor puts the previous ones back.
  Win32CallRecorder();
  Win32CallRecorder(const Win32CallRecorder&) = delete;
  Win32CallRecorder& operator=(const Win32CallRecorder&) = delete;
  ~Win32CallRecorder();

  // Pipe creations after the first `allowed` fail with `error`, `count` of them (-1: all).
  void FailPipeCreations(int allowed, int count, DWORD error);
  // The next `count` disconnects fail (ERROR_BAD_PIPE) without disconnecting: the instance is
  // then closed and made anew.
  void FailDisconnects(int count);
  // The next file identity read reports another file (another file index on the same volume).
  void AlterNextFileIdentity();

  std::vector<RecordedCall> Calls() const;
  int Count(std::string_view name) const;
  // Until `name` was called at least `count` times, or the time-out.
  bool WaitForCount(std::string_view name, int count, std::chrono::milliseconds timeout) const;

  // For the recording entries.
  void Record(RecordedCall call);
  bool NextPipeCreationFails(DWORD& error);
  bool TakeIdentityAlteration();
  bool NextDisconnectFails();
  const Win32Calls& Real() const { return real_; }

 private:
  Win32Calls real_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedCall> calls_;
  int creations_ = 0;
  int allowedCreations_ = 0;
  int failingCreations_ = 0;
  DWORD creationError_ = ERROR_SUCCESS;
  bool alterIdentity_ = false;
  int failingDisconnects_ = 0;
};

}  // namespace tovi::os::fake
#endif
