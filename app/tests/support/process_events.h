// Runs the event loop from a test until a condition holds.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace tovi::app::testing {

// False when the limit passed first.
inline bool ProcessEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace tovi::app::testing
