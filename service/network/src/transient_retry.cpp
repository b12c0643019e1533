/*
 * Calls a function again while it answers one of a fixed set of errors, until the time limit is
 * spent. The function runs at least once, even with a limit of zero, and its last result is handed
 * back unchanged.
 */
#include "tovi/service/transient_retry.h"

#include <algorithm>

namespace tovi::service {

namespace {

// Longest sleep between two tries.
constexpr std::chrono::milliseconds kMaxRetrySleep{100};

}  // namespace

TransientRetry::TransientRetry(os::Clock& clock, std::chrono::milliseconds limit)
    : clock_(clock), limit_(limit) {}

bool TransientRetry::IsTransient(os::WinError result) {
  switch (result) {
    case os::kErrorDeviceNotConnected:
    case os::kErrorNotFound:
    case os::kErrorFileNotFound:
    case os::kErrorNotReady:
    case os::kErrorBusy:
    case os::kErrorRetry:
      return true;
    default:
      return false;
  }
}

os::WinError TransientRetry::Run(const std::function<os::WinError()>& attempt) {
  const os::Clock::TimePoint deadline = clock_.Now() + limit_;
  for (;;) {
    const os::WinError result = attempt();
    if (!IsTransient(result)) return result;
    const os::Clock::TimePoint now = clock_.Now();
    if (now >= deadline) return result;
    // Rounded up so that a remainder under a millisecond still sleeps instead of spinning. With 40
    // ms left it sleeps 40 ms, then one last try follows.
    clock_.Sleep(
        std::min(kMaxRetrySleep, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

}  // namespace tovi::service
