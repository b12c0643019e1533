// A process this one did not start, opened by its id: the client at the other end of the
// service pipe, checked by its program file and watched until it ends.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tovi/os/program_file.h"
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
  // The id it was opened by; 0 when none is open.
  std::uint32_t Id() const {
    return pid_;
  }
#endif

  // The full path of the process's program file. Linux: it may belong to a process that took
  // over the id of one that ended; a HasEnded() after it tells.
  WinError ImagePath(std::filesystem::path& out) const;
  // Whether the process runs `program`: its image path is the program's path (Windows file
  // names ignore case; Linux ones do not, so there it must match exactly or a different file
  // would pass), and the file it runs is the very file `program` names now, beyond the path
  // text. Linux: a mount in another namespace can show any file under a path, so the device
  // and inode of the file the process runs (through its own exe link) must be those of
  // `program`; and the process must live in this process's pid namespace, since whoever owns
  // a pid namespace may name any of its processes as the sender of a message. What is read of
  // the process (by its id, then through its /proc folder) is its own only if it still lives
  // after the reads: the pidfd is looked at last, and a process that ended is an error. A
  // process checked again through the folder it kept needs no such look: the folder is its own,
  // and reads through it fail once it has ended.
  // Windows: the file at the process's image path must be `program` by volume serial and file
  // index.
  //
  // `previous`: the process of an earlier check, held since, or none. Linux: when it is this
  // very process (the host calls again and again), what that check found of it that cannot
  // change (its /proc folder, and that it lives in this pid namespace, which a process never
  // leaves) moves over to this one instead of being looked up again; the program is read anew.
  // It is this process if both are found alive in one look after the reads, as no two living
  // processes share an id; otherwise everything is looked up anew.
  WinError RunsProgram(const ProgramFile& program, bool& runs, PeerProcess* previous = nullptr);
  // A zero wait: true once the process has ended. A failed wait counts as a living process.
  bool HasEnded() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int pidfd_ = -1;
  std::uint32_t pid_ = 0;
  // What a check found of this very process and kept (see RunsProgram): its /proc folder, and
  // that it lives in this process's pid namespace.
  int procFolder_ = -1;
  bool ownPidNamespace_ = false;
#endif
};

}  // namespace tovi::os
