// A wait on the event loop that never ends early: Qt's default (coarse) timers may fire up to
// 5 % before their time, which fixed waits of the behaviour must not.
#pragma once

#include <QCoroTask>

#include <chrono>

namespace tovi::app {

QCoro::Task<void> preciseWait(std::chrono::milliseconds duration);

}  // namespace tovi::app
