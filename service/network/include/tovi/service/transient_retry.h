// Repeats a network-stack call while it answers one of the errors that mean "not yet" (the
// interface or its stack is still coming up, the object is busy), until a deadline counted from
// the first try.
#pragma once

#include <chrono>
#include <functional>

#include "tovi/os/clock.h"
#include "tovi/os/win_error.h"

namespace tovi::service {

class TransientRetry {
 public:
  TransientRetry(os::Clock& clock, std::chrono::milliseconds limit);

  static bool IsTransient(os::WinError result);

  // Runs `attempt` until it answers a non-transient result or the deadline has passed; returns
  // the last result.
  os::WinError Run(const std::function<os::WinError()>& attempt);

 private:
  os::Clock& clock_;
  std::chrono::milliseconds limit_;
};

}  // namespace tovi::service
