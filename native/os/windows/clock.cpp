/*
 * Supplies time on Windows through one shared object: a steady clock for measuring spans, a thread
 * sleep, and the local calendar time down to milliseconds.
 */
#include "tovi/os/clock.h"

#include <windows.h>

#include <thread>

namespace tovi::os {

namespace {

class WindowsClock final : public Clock {
 public:
  // Never goes backwards when the system time is changed.
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  LocalTime LocalNow() override {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                     now.wMinute, now.wSecond, now.wMilliseconds};
  }
};

}  // namespace

Clock& SystemClock() {
  static WindowsClock clock;
  return clock;
}

}  // namespace tovi::os
