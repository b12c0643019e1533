/*
 * Suspends the awaiting coroutine on a single-shot timer that lives in the coroutine's own frame
 * until it fires.
 */
#include "utils/precise_wait.h"

#include <QCoroTimer>
#include <QTimer>

namespace tovi::app {

QCoro::Task<void> preciseWait(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setSingleShot(true);
  timer.start(duration);
  co_await timer;
}

}  // namespace tovi::app
