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
  };

  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  ~PeerProcess();

  // Not inheritable.
  WinError Open(std::uint32_t pid, Access access);
  bool Valid() const;
  void Close();

  // The full path of the process's program file.
  WinError ImagePath(std::filesystem::path& out) const;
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
