// Helpers for tests that run backend calls to their end.
#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "await_task.h"
#include "exceptions/api_exception.h"
#include "fake_backend.h"

namespace tovi::app::testing {

// The ApiException the task ends with; a test failure when it ends otherwise.
template <typename T>
std::optional<ApiException> ApiErrorOf(QCoro::Task<T> task) {
  try {
    Await(std::move(task));
  } catch (const ApiException& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "other error: " << error.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// Runs the event loop until the condition holds or the limit passes; gives the condition.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!condition() && timer.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return condition();
}

inline QString Url(const tools::FakeBackend& backend, const char* path) {
  return QString::fromStdString(backend.BaseUrl()) + QString::fromUtf8(path);
}

// A port on 127.0.0.1 that nothing listens on.
inline int ClosedPort() {
  tools::FakeBackend backend;
  return backend.Port();
}

}  // namespace tovi::app::testing
