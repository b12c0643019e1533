// The application-wide lock that serialises the native start sequence and every native stop: a
// busy flag that a waiter tests every 50 ms on the event loop (no queue, no order among waiters,
// not re-entrant). The test and the set run without a suspension between them on the single
// event loop, which is what makes the flag exclusive. One object per process, owned by whoever
// creates it.
#pragma once

#include <QCoroTask>

#include <memory>
#include <type_traits>
#include <utility>

namespace tovi::app {

class VpnLifecycleLock {
  struct State {
    bool busy = false;
  };

 public:
  // The held lock; released when destroyed, so every failure and time-out of the body frees it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases early; the destructor then does nothing.
    void release();

   private:
    friend class VpnLifecycleLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  VpnLifecycleLock() = default;
  VpnLifecycleLock(const VpnLifecycleLock&) = delete;
  VpnLifecycleLock& operator=(const VpnLifecycleLock&) = delete;

  bool busy() const { return state_->busy; }

  // Waits while the lock is held, then takes it. A free lock is taken before this returns. The
  // wait keeps what it needs alive on its own: the lock object may go while a waiter polls.
  QCoro::Task<Guard> acquire();

  // _withWindowsLifecycleLock: runs the body (a callable giving a QCoro::Task) under the lock;
  // its result or its failure passes on unchanged.
  template <typename Body>
  std::invoke_result_t<Body&> run(Body body) {
    using Result = typename std::invoke_result_t<Body&>::value_type;
    Guard guard = co_await acquire();
    if constexpr (std::is_void_v<Result>) {
      co_await body();
    } else {
      // A copy out: QCoro moves whatever co_return is given.
      Result result = co_await body();
      co_return result;
    }
  }

 private:
  static QCoro::Task<Guard> waitFor(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovi::app
