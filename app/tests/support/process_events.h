// Runs the event loop from a test until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tovi::app::testing {

// False when the limit passed first. The loop sleeps until an event comes rather than spinning,
// which took a whole core from the tests beside it; a short timer wakes it for the conditions no
// event announces (a file written, a thread's flag).
inline bool ProcessEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QTimer wake;
  wake.start(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Then what those events posted, before the next look: a state can settle a few events
    // after the one the condition waits for.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace tovi::app::testing
