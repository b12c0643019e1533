/*
 * Gives tests a clock that moves only on request, guarded by one mutex. Sleep returns at once and
 * adds to both the current time and the slept total; Advance moves the time alone. Local time is
 * set separately.
 */
#include "tovi/os/fake/fake_clock.h"

namespace tovi::os::fake {

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::Sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  slept_ += duration;
}

LocalTime FakeClock::LocalNow() {
  std::lock_guard lock(mutex_);
  return local_;
}

void FakeClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

void FakeClock::SetLocalTime(const LocalTime& time) {
  std::lock_guard lock(mutex_);
  local_ = time;
}

std::chrono::milliseconds FakeClock::Slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace tovi::os::fake
