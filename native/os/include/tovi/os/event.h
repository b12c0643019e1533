// A manual-reset event: set by one thread, seen by any wait until it is reset. The one signal
// between the service's control thread and its working thread, and the cancel of a pipe transfer.
#pragma once

#include <chrono>

#include "tovi/os/win_error.h"

namespace tovi::os {

#ifdef _WIN32
using NativeEvent = void*;  // HANDLE
inline const NativeEvent kNoNativeEvent = nullptr;
#else
using NativeEvent = int;  // eventfd
inline constexpr NativeEvent kNoNativeEvent = -1;
#endif

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  ~Event();

  // Unnamed, manual reset, not signalled.
  WinError Create();
  bool Valid() const { return handle_ != kNoNativeEvent; }

  void Set();
  void Reset();
  // A zero wait.
  bool IsSet() const;
  // True when the event is set within the time-out.
  bool Wait(std::chrono::milliseconds timeout) const;

  NativeEvent Native() const { return handle_; }

 private:
  void Close();

  NativeEvent handle_ = kNoNativeEvent;
};

}  // namespace tovi::os
