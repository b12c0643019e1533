// The native log: runner_native.log in the runtime folder with one older generation beside it.
// Both native programs write it with this code; lines of one process never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tovi/os/clock.h"
#include "tovi/os/file_system.h"

namespace tovi {

// A file larger than this becomes runner_native.log.previous before the next line.
inline constexpr std::uintmax_t kNativeLogRotateBytes = 4194304;

// "2025-03-07 09:05:03.042"
std::string FormatLogTimestamp(const os::LocalTime& time);

class NativeLog {
 public:
  NativeLog(os::FileSystem& fileSystem, os::Clock& clock);
  NativeLog(const NativeLog&) = delete;
  NativeLog& operator=(const NativeLog&) = delete;

  // Never fails: a line that cannot be stored still reaches the debugger output.
  void Write(std::string_view text) noexcept;

 private:
  os::FileSystem& fileSystem_;
  os::Clock& clock_;
  std::mutex mutex_;
};

// The process's log, on the machine's file system and clock.
NativeLog& ProcessNativeLog();

// UTF-8 text, stored unchanged.
void WriteNativeLog(std::string_view text) noexcept;

}  // namespace tovi
