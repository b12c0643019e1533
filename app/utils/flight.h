// One running operation whose result any number of callers can wait for (single flight), and
// a whole-operation time-out built on it.
#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "exceptions/timeout_error.h"

namespace tovi::app {

class FlightSignal : public QObject {
  Q_OBJECT

 signals:
  void finished();
};

template <typename T>
class Flight : public std::enable_shared_from_this<Flight<T>> {
 public:
  using Start = std::function<QCoro::Task<T>()>;

  // Starts the task at once; it runs to its end even when nobody waits any more.
  static std::shared_ptr<Flight> start(QCoro::Task<T> task) {
    std::shared_ptr<Flight> flight(new Flight());
    run(flight, std::move(task));
    return flight;
  }

  // Starts the operation that `begin` makes and keeps `begin` (and what it captured by value)
  // until the operation ends: the flight owns what it references, so it may outlive its caller.
  static std::shared_ptr<Flight> start(Start begin) {
    std::shared_ptr<Flight> flight(new Flight());
    flight->begin_ = std::move(begin);
    run(flight, flight->begin_());
    return flight;
  }

  bool done() const { return done_; }

  // The operation's result or its error. With a limit, throws TimeoutError when the operation
  // has not ended in time.
  QCoro::Task<T> result(std::chrono::milliseconds limit = std::chrono::milliseconds{-1}) {
    auto self = this->shared_from_this();
    if (!done_ && limit.count() < 0) {
      co_await qCoro(signal_.get(), &FlightSignal::finished);
    } else if (!done_) {
      // A timer of its own: QCoro's time-out is a coarse timer, which may fire up to 5 % early.
      FlightSignal woken;
      QTimer deadline;
      deadline.setTimerType(Qt::PreciseTimer);
      deadline.setSingleShot(true);
      QObject::connect(signal_.get(), &FlightSignal::finished, &woken, &FlightSignal::finished);
      QObject::connect(&deadline, &QTimer::timeout, &woken, &FlightSignal::finished);
      deadline.start(limit);
      co_await qCoro(&woken, &FlightSignal::finished);
    }
    if (!done_) throw TimeoutError();
    if (error_) std::rethrow_exception(error_);
    // A copy for every waiter: QCoro moves whatever co_return is given.
    T value = *value_;
    co_return value;
  }

 private:
  Flight() : signal_(std::make_unique<FlightSignal>()) {}

  static QCoro::Task<> run(std::shared_ptr<Flight> self, QCoro::Task<T> task) {
    try {
      self->value_.emplace(co_await std::move(task));
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->done_ = true;
    self->begin_ = nullptr;
    emit self->signal_->finished();
  }

  std::unique_ptr<FlightSignal> signal_;
  Start begin_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// The task's result, or TimeoutError when it has not ended within the limit (the task itself
// goes on to its end).
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  auto flight = Flight<T>::start(std::move(task));
  co_return co_await flight->result(limit);
}

}  // namespace tovi::app
