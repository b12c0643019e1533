// The lifecycle lock on the real event loop: exclusive, taken at once when free, released on
// every end of the body, and handed to a waiter at its next poll after the release.
#include "services/vpn_lifecycle_lock.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "await_task.h"
#include "exceptions/timeout_error.h"
#include "services/vpn_channel_exception.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;

constexpr std::chrono::milliseconds kHold{150};
constexpr std::chrono::milliseconds kShort{20};

TEST(VpnLifecycleLockTest, FreeLockIsTakenBeforeAcquireReturns) {
  VpnLifecycleLock lock;
  auto first = lock.acquire();
  EXPECT_TRUE(first.isReady());
  EXPECT_TRUE(lock.busy());
  auto second = lock.acquire();
  EXPECT_FALSE(second.isReady());
  Await(QCoro::sleepFor(kHold));  // several polls: still held
  EXPECT_FALSE(second.isReady());
}

TEST(VpnLifecycleLockTest, BodiesRunOneAtATime) {
  VpnLifecycleLock lock;
  QStringList events;
  auto first = lock.run([&]() -> QCoro::Task<int> {
    events << "first start";
    co_await QCoro::sleepFor(kHold);
    events << "first end";
    co_return 1;
  });
  auto second = lock.run([&]() -> QCoro::Task<int> {
    events << "second start";
    co_return 2;
  });
  EXPECT_EQ(events, QStringList{"first start"});
  EXPECT_EQ(Await(std::move(second)), 2);
  EXPECT_EQ(Await(std::move(first)), 1);
  EXPECT_EQ(events, (QStringList{"first start", "first end", "second start"}));
  EXPECT_FALSE(lock.busy());
}

TEST(VpnLifecycleLockTest, FailurePassesUnchangedAndFreesTheLock) {
  VpnLifecycleLock lock;
  for (const bool beforeAnyWait : {true, false}) {
    auto failing = lock.run([beforeAnyWait]() -> QCoro::Task<void> {
      if (!beforeAnyWait) co_await QCoro::sleepFor(kShort);
      throw VpnChannelException(VpnChannelErrorCode::engineStartFailed, "failed", "t");
    });
    try {
      Await(std::move(failing));
      ADD_FAILURE() << "no error";
    } catch (const VpnChannelException& error) {
      EXPECT_EQ(error.code(), VpnChannelErrorCode::engineStartFailed);
      EXPECT_EQ(error.userMessage(), "failed");
    }
    EXPECT_FALSE(lock.busy()) << beforeAnyWait;
  }
}

TEST(VpnLifecycleLockTest, TimeOutInsideTheBodyFreesTheLock) {
  VpnLifecycleLock lock;
  auto slow = []() -> QCoro::Task<int> {
    co_await QCoro::sleepFor(kHold);
    co_return 0;
  };
  auto body = lock.run([&]() -> QCoro::Task<int> {
    QCoro::Task<int> call = slow();
    co_return co_await withTimeout(std::move(call), kShort);
  });
  EXPECT_THROW(Await(std::move(body)), TimeoutError);
  EXPECT_FALSE(lock.busy());
  Await(QCoro::sleepFor(kHold));  // the abandoned call ends on its own
}

TEST(VpnLifecycleLockTest, WaiterGetsTheLockAtItsNextPollAfterRelease) {
  VpnLifecycleLock lock;
  std::optional<VpnLifecycleLock::Guard> held(Await(lock.acquire()));
  bool got = false;
  auto waiter = [&]() -> QCoro::Task<void> {
    VpnLifecycleLock::Guard guard = co_await lock.acquire();
    got = true;
    co_await QCoro::sleepFor(kShort);
  };
  auto waiting = waiter();
  Await(QCoro::sleepFor(kHold));
  EXPECT_FALSE(got);

  QElapsedTimer sinceRelease;
  sinceRelease.start();
  held.reset();
  EXPECT_FALSE(lock.busy());
  Await(std::move(waiting));
  EXPECT_TRUE(got);
  EXPECT_LT(sinceRelease.elapsed(), 1000);
  EXPECT_FALSE(lock.busy());  // the waiter's guard went with it
}

// The lock object goes while a waiter polls: the waiter still waits for the holder (the flag
// lives on with them), and takes the lock once the holder lets go.
TEST(VpnLifecycleLockTest, WaiterOutlivesTheLockObject) {
  auto lock = std::make_unique<VpnLifecycleLock>();
  VpnLifecycleLock::Guard held = Await(lock->acquire());
  auto waiting = lock->acquire();
  lock.reset();
  Await(QCoro::sleepFor(kHold));  // polls after the object is gone
  EXPECT_FALSE(waiting.isReady()) << "the waiter took a lock still held";
  held.release();
  QElapsedTimer sinceRelease;
  sinceRelease.start();
  VpnLifecycleLock::Guard taken = Await(std::move(waiting));
  EXPECT_LT(sinceRelease.elapsed(), 1000);
  taken.release();
}

}  // namespace
}  // namespace tovi::app
