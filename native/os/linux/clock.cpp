/*
 * Supplies monotonic time, thread sleep and local calendar time from the system. Now() ignores
 * changes to the wall clock while LocalNow() follows them, so intervals must be measured with
 * Now().
 */
#include "tovi/os/clock.h"

#include <time.h>

#include <thread>

namespace tovi::os {

namespace {

class LinuxClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  LocalTime LocalNow() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
    return LocalTime{local.tm_year + 1900,
                     local.tm_mon + 1,
                     local.tm_mday,
                     local.tm_hour,
                     local.tm_min,
                     local.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000)};
  }
};

}  // namespace

Clock& SystemClock() {
  static LinuxClock clock;
  return clock;
}

}  // namespace tovi::os
