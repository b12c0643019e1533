// Time as the system's logic sees it: a monotonic clock for deadlines, sleeping, and the local
// wall-clock time for log stamps. Behind an interface so that waits are tested without waiting.
#pragma once

#include <chrono>

namespace tovi::os {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  virtual LocalTime LocalNow() = 0;
};

// The machine's clock (process-wide, stateless).
Clock& SystemClock();

}  // namespace tovi::os
