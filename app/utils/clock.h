// The clock seam: monotonic time for every duration, the local wall clock only for stamps and
// file names. Tests give a clock they move by hand.
#pragma once

#include <QDateTime>

#include <chrono>
#include <memory>

namespace tovi::app {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Monotonic monotonicNow() const = 0;
  virtual QDateTime localNow() const = 0;

  // The process's clock (steady clock and local time).
  static std::shared_ptr<const Clock> system();
};

}  // namespace tovi::app
