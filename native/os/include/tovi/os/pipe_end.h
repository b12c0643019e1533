// One connected end of the service's message pipe, on either side: a named-pipe handle opened
// for overlapped I/O on Windows, a non-blocking SOCK_SEQPACKET socket on Linux. Each read or
// write moves one whole message.
#pragma once

#include "tovi/os/win_error.h"

namespace tovi::os {

#ifdef _WIN32
using NativePipe = void*;                                        // HANDLE
inline void* const kNoNativePipe = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
using NativePipe = int;
inline constexpr NativePipe kNoNativePipe = -1;
#endif

class PipeEnd {
 public:
  PipeEnd() = default;
  // Takes ownership.
  explicit PipeEnd(NativePipe handle) : handle_(handle) {}
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  ~PipeEnd() { Reset(); }

  bool Valid() const { return handle_ != kNoNativePipe; }
  NativePipe Native() const { return handle_; }
  void Reset(NativePipe handle = kNoNativePipe);

 private:
  NativePipe handle_ = kNoNativePipe;
};

}  // namespace tovi::os
