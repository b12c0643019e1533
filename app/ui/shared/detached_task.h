// Starting an operation that nobody waits for (a button's handler, a scheduled start-up): the
// task runs to its end on the event loop and a failure goes to the error hooks instead of
// vanishing with the dropped task.
#pragma once

#include <QCoroTask>

#include <memory>

#include "ui/shared/error_sink.h"

namespace tovi::app {

// hooks: the application's error hooks, never null.
void runDetached(QCoro::Task<void> task, std::shared_ptr<ErrorSink> hooks);

}  // namespace tovi::app
