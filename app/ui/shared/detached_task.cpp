#include "ui/shared/detached_task.h"

#include <utility>

namespace tovi::app {
namespace {

// Holds the hooks until the task ends: they may be the last reference.
QCoro::Task<void> AwaitDetached(QCoro::Task<void> task, std::shared_ptr<ErrorSink> hooks) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (hooks) hooks->uncaughtError(std::current_exception());
  }
}

}  // namespace

void runDetached(QCoro::Task<void> task, std::shared_ptr<ErrorSink> hooks) {
  QCoro::Task<void> detached = AwaitDetached(std::move(task), std::move(hooks));
  (void)detached;
}

}  // namespace tovi::app
