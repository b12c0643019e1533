// Where an error that no caller handles ends. The application's is ZoneErrorSink: every task runs
// inside the application, so what escapes one is logged as an error that escaped the application.
#pragma once

#include <exception>

namespace tovi::app {

class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void uncaughtError(std::exception_ptr error) = 0;
};

}  // namespace tovi::app
