// The Qt application the channel tests run in, made once per test program.
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tovi::host::testing {

inline QCoreApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "tovi_host_channel_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Runs the event loop until the condition holds or the time-out passes. It sleeps until an
// event comes instead of spinning on a core; the short timer wakes it for conditions no event
// announces.
inline bool ProcessEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  TestApplication();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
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

}  // namespace tovi::host::testing
