// The running session's start and the elapsed time the screens show. The elapsed time runs on
// the monotonic clock, so a step of the wall clock (the user or the time service changing the
// time) neither stretches nor reverses it; the wall-clock stamp is kept only for the saved
// session state.
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include "utils/clock.h"

namespace tovi::app {

class ConnectionClock {
 public:
  explicit ConnectionClock(std::shared_ptr<const Clock> clock);

  // startTime := now.
  void start();
  void clear();
  bool started() const { return startedAt_.has_value(); }

  // Time since the start; none while there is none.
  std::optional<std::chrono::milliseconds> elapsed() const;
  // The start's wall-clock stamp in whole milliseconds since the epoch.
  std::optional<qint64> startStampMs() const;

  // "MM:SS" below one hour, else "HH:MM:SS" (the hours take as many digits as they need).
  static QString elapsedText(std::chrono::milliseconds elapsed);

 private:
  std::shared_ptr<const Clock> clock_;
  std::optional<Clock::Monotonic> startedAt_;
  std::optional<QDateTime> startStamp_;
};

}  // namespace tovi::app
