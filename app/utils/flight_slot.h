// A single-flight slot: at most one running operation whose result every caller that arrives
// meanwhile shares. The slot empties when its operation ends, and only if it still holds it.
// A process-wide slot is a function-local static of the file that owns the operation.
#pragma once

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>

#include "utils/flight.h"

namespace tovi::app {

template <typename T>
class FlightSlot {
 public:
  using Start = typename Flight<T>::Start;

  // The running operation's result, or that of a new one made by `start` when none runs.
  // The flight keeps `start` until the operation ends: capture what it needs by value (a copy
  // or a shared pointer), never a raw `this`, so that it outlives the object that began it.
  QCoro::Task<T> share(Start start) {
    std::shared_ptr<Flight<T>> flight = flight_;
    if (!flight || flight->done()) {
      flight = Flight<T>::start(std::move(start));
      flight_ = flight;
    }
    co_return co_await finish(flight);
  }

  // Waits until the running operation (if any) has ended, whatever its outcome, then starts
  // an operation of its own, which later share() callers join.
  QCoro::Task<T> startOwn(Start start) {
    while (flight_ && !flight_->done()) {
      const std::shared_ptr<Flight<T>> running = flight_;
      try {
        const T ignored = co_await running->result();
        (void)ignored;
      } catch (...) {
      }
    }
    const std::shared_ptr<Flight<T>> flight = Flight<T>::start(std::move(start));
    flight_ = flight;
    co_return co_await finish(flight);
  }

  bool busy() const { return flight_ && !flight_->done(); }

 private:
  QCoro::Task<T> finish(std::shared_ptr<Flight<T>> flight) {
    std::exception_ptr error;
    std::optional<T> result;
    try {
      result.emplace(co_await flight->result());
    } catch (...) {
      error = std::current_exception();
    }
    if (flight_ == flight) flight_.reset();
    if (error) std::rethrow_exception(error);
    T value = std::move(*result);
    co_return value;
  }

  std::shared_ptr<Flight<T>> flight_;
};

}  // namespace tovi::app
