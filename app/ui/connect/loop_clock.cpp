/*
 * Drives a looping phase: each timer tick computes it afresh from the time since the start, so
 * late or dropped ticks do not slow the loop.
 */
#include "ui/connect/loop_clock.h"

#include <algorithm>

namespace tovi::app {

LoopClock::LoopClock(QObject* parent) : QObject(parent) {
  // Precise: a coarse timer may fire up to 5 % late and the steps would stutter.
  timer_.setTimerType(Qt::PreciseTimer);
  // Whole milliseconds: 30 frames give 33 ms.
  timer_.setInterval(1000 / framesPerSecond_);
  connect(&timer_, &QTimer::timeout, this, &LoopClock::step);
}

void LoopClock::setRunning(bool running) {
  if (running == timer_.isActive()) return;
  if (running) {
    since_.start();
    timer_.start();
    if (phase_ != 0) {
      phase_ = 0;
      emit phaseChanged();
    }
  } else {
    timer_.stop();
  }
  emit runningChanged();
}

void LoopClock::setDuration(int milliseconds) {
  // At least 1, because step divides by it.
  milliseconds = std::max(milliseconds, 1);
  if (milliseconds == duration_) return;
  duration_ = milliseconds;
  emit durationChanged();
}

void LoopClock::setFramesPerSecond(int frames) {
  frames = std::clamp(frames, 1, 1000);
  if (frames == framesPerSecond_) return;
  framesPerSecond_ = frames;
  timer_.setInterval(1000 / framesPerSecond_);
  emit framesPerSecondChanged();
}

void LoopClock::step() {
  // With a duration of 1000, 2250 ms leave 250 and a phase of 0.25; 1 itself is not reached.
  phase_ = static_cast<double>(since_.elapsed() % duration_) / duration_;
  emit phaseChanged();
}

}  // namespace tovi::app
