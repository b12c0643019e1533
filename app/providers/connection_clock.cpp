/*
 * Keeps two readings of the start moment, one from the monotonic clock for durations and one from
 * the local clock for the stamp, and formats durations as clock text. Both are set and cleared
 * together, so elapsed() and startStampMs() have a value in the same periods.
 */
#include "providers/connection_clock.h"

#include <algorithm>
#include <utility>

#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr int kFieldWidth = 2;

}  // namespace

ConnectionClock::ConnectionClock(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void ConnectionClock::start() {
  startedAt_ = clock_->monotonicNow();
  startStamp_ = clock_->localNow();
}

void ConnectionClock::clear() {
  startedAt_.reset();
  startStamp_.reset();
}

std::optional<std::chrono::milliseconds> ConnectionClock::elapsed() const {
  if (!startedAt_) return std::nullopt;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonicNow() - *startedAt_);
  return std::max(since, std::chrono::milliseconds{0});
}

std::optional<qint64> ConnectionClock::startStampMs() const {
  if (!startStamp_) return std::nullopt;
  return startStamp_->toMSecsSinceEpoch();
}

QString ConnectionClock::elapsedText(std::chrono::milliseconds elapsed) {
  using namespace std::chrono;
  // Negative time becomes zero and the fraction of a second is dropped: 3725900 ms give 3725 s,
  // shown as "01:02:05".
  const qint64 total = duration_cast<seconds>(std::max(elapsed, milliseconds{0})).count();
  const qint64 hours = total / 3600;
  const qint64 minutes = total / 60 % 60;
  const qint64 seconds = total % 60;
  const QString minutesAndSeconds =
      paddedText(minutes, kFieldWidth) + QLatin1Char(':') + paddedText(seconds, kFieldWidth);
  if (hours == 0) return minutesAndSeconds;
  return paddedText(hours, kFieldWidth) + QLatin1Char(':') + minutesAndSeconds;
}

}  // namespace tovi::app
