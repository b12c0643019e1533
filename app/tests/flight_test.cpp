// The whole-operation limit of a flight, on a real event loop: it ends a wait neither before its
// limit (the safety net, the access gate and every backend call rely on that) nor much after.
#include "utils/flight.h"

#include <QCoroTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>

#include "await_task.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;

QCoro::Task<bool> Slow(std::chrono::milliseconds delay) {
  co_await QCoro::sleepFor(delay);
  co_return true;
}

// A coarse timer fires up to 5 % early, by how its expiry rounds: limits of every phase of that
// rounding, each measured on a clock started before it.
TEST(FlightTest, ALimitNeverEndsTheWaitEarly) {
  for (int i = 0; i < 12; ++i) {
    const std::chrono::milliseconds limit{143 + 7 * i};
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(Await(withTimeout(Slow(2s), limit)), TimeoutError) << limit.count();
    const qint64 waited = timer.nsecsElapsed();
    EXPECT_GE(waited, std::chrono::nanoseconds(limit).count()) << limit.count();
  }
}

TEST(FlightTest, AnOperationWithinItsLimitGivesItsResult) {
  EXPECT_TRUE(Await(withTimeout(Slow(10ms), 2s)));
  const auto flight = Flight<bool>::start(Slow(10ms));
  EXPECT_TRUE(Await(flight->result(2s)));
  // Done: the limit is not waited for.
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(Await(flight->result(0ms)));
  EXPECT_LT(timer.elapsed(), 100);
}

}  // namespace
}  // namespace tovi::app
