// Runs a coroutine to its end from a test.
#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

}  // namespace tovi::app::testing
