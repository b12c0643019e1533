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

#include "exceptions/api_exception.h"
#include "fake_backend.h"

namespace tovi::app::testing {

// Runs the task to its end on a nested event loop and gives its result or throws its error
// (QCoro::waitFor alone never returns when the task throws).
template <typename T>
T Await(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto run = [&]() -> QCoro::Task<bool> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        value.emplace(true);
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    co_return true;
  };
  QCoro::waitFor(run());
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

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
