/*
 * Takes the lock by polling a shared busy flag and frees it through the guard that holds that
 * state.
 */
#include "services/vpn_lifecycle_lock.h"

#include <QCoroTimer>

#include <chrono>

namespace tovi::app {
namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

VpnLifecycleLock::Guard& VpnLifecycleLock::Guard::operator=(Guard&& other) noexcept {
  // Without this test a self-move would free the lock.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void VpnLifecycleLock::Guard::release() {
  // Emptying the pointer first makes a second release do nothing, so it cannot free a later
  // holder's lock.
  if (const auto state = std::exchange(state_, nullptr)) state->busy = false;
}

QCoro::Task<VpnLifecycleLock::Guard> VpnLifecycleLock::acquire() {
  return waitFor(state_);
}

QCoro::Task<VpnLifecycleLock::Guard> VpnLifecycleLock::waitFor(std::shared_ptr<State> state) {
  while (state->busy) co_await QCoro::sleepFor(kPollInterval);
  // No suspension between the last test and this set.
  state->busy = true;
  co_return Guard(state);
}

}  // namespace tovi::app
