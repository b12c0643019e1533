// A process this one did not start, opened by its id: the client at the other end of the
// service pipe, checked by its program file and watched until it ends.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tovi/os/win_error.h"

namespace tovi::os {

class PeerProcess {
 public:
  enum class Access {
    kQueryLimited,  // enough to read the program file
    kSynchronize,   // enough to wait for the end
    // Both: a client checked as it connects and then, should it start a session, watched as
    // its owner through the same handle.
    kQueryAndSynchronize,
  };

#ifdef _WIN32
  using NativeHandle = void*;  // a process HANDLE
#else
  using NativeHandle = int;  // a pidfd
#endif

  PeerProcess() = default;
  // Takes ownership of a handle already open on process `pid`.
  PeerProcess(NativeHandle handle, std::uint32_t pid);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  ~PeerProcess();

  // Not inheritable.
  WinError Open(std::uint32_t pid, Access access);
  bool Valid() const;
  void Close();
  // Still owned by this object.
#ifdef _WIN32
  NativeHandle Native() const {
    return handle_;
  }
#else
  NativeHandle Native() const {
    return pidfd_;
  }
#endif

  // The full path of the process's program file. Linux: it may belong to a process that took
  // over the id of one that ended; a HasEnded() after it (RunsProgramFile ends with one) tells.
  WinError ImagePath(std::filesystem::path& out) const;
  // Whether the process runs the very file `program` names here, beyond the path text.
  // Linux: a mount in another namespace can show any file under a path, so the device and
  // inode of the file the process runs (through its own exe link) must be those of
  // `program`; and the process must live in this process's pid namespace, since whoever owns
  // a pid namespace may name any of its processes as the sender of a message. Windows: the
  // file at the process's image path must be `program` by volume serial and file index.
  WinError RunsProgramFile(const std::filesystem::path& program, bool& runs) const;
  // A zero wait: true once the process has ended. A failed wait counts as a living process.
  bool HasEnded() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int pidfd_ = -1;
  std::uint32_t pid_ = 0;
#endif
};

}  // namespace tovi::os
