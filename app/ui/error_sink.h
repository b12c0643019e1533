// Where an error that no caller handles ends: the application's error hooks, which log it as an
// error that reached the platform unhandled.
#pragma once

#include <exception>

namespace tovi::app {

class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void uncaughtError(std::exception_ptr error) = 0;
};

}  // namespace tovi::app
