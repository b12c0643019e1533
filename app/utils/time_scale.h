// A seam for the time-outs the behaviour fixes: tests shrink them all by one factor.
#pragma once

#include <chrono>

namespace tovi::app {

class TimeScale {
 public:
  constexpr TimeScale() = default;
  constexpr explicit TimeScale(double factor) : factor_(factor) {}

  std::chrono::milliseconds operator()(std::chrono::milliseconds duration) const {
    return std::chrono::milliseconds(static_cast<long long>(duration.count() * factor_));
  }

 private:
  double factor_ = 1.0;
};

}  // namespace tovi::app
