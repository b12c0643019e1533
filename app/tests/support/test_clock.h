// A clock that tests move by hand: both readings advance together; the wall clock can also
// step on its own (as when the user changes the time).
#pragma once

#include "utils/clock.h"

namespace tovi::app::testing {

class TestClock : public Clock {
 public:
  explicit TestClock(QDateTime local = QDateTime(QDate(2025, 3, 7), QTime(9, 5, 2)))
      : local_(std::move(local)) {}

  Monotonic monotonicNow() const override { return monotonic_; }
  QDateTime localNow() const override { return local_; }

  void advance(std::chrono::milliseconds step) {
    monotonic_ += step;
    local_ = local_.addMSecs(step.count());
  }
  void setLocal(QDateTime local) { local_ = std::move(local); }

 private:
  Monotonic monotonic_{std::chrono::hours(1)};
  QDateTime local_;
};

}  // namespace tovi::app::testing
