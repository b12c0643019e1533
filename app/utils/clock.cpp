/*
 * Supplies the real clock behind the interface: one stateless instance, made on first use and
 * shared by all callers of system().
 */
#include "utils/clock.h"

namespace tovi::app {
namespace {

class SystemClock final : public Clock {
 public:
  Monotonic monotonicNow() const override { return std::chrono::steady_clock::now(); }
  QDateTime localNow() const override { return QDateTime::currentDateTime(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace tovi::app
