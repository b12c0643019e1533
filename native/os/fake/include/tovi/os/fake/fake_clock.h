// A clock for tests: time moves only when a test advances it or the code under test sleeps.
#pragma once

#include <mutex>

#include "tovi/os/clock.h"

namespace tovi::os::fake {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
  LocalTime LocalNow() override;

  void Advance(std::chrono::milliseconds duration);
  void SetLocalTime(const LocalTime& time);
  std::chrono::milliseconds Slept() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::chrono::milliseconds slept_{0};
  LocalTime local_{2025, 3, 7, 9, 5, 3, 42};
};

}  // namespace tovi::os::fake
