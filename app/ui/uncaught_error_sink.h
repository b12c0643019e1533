// The error hooks as the screens' own detached tasks reach them: a failure that nobody handles
// is logged as an error that escaped a task of the application.
#pragma once

#include <exception>

#include "ui/error_sink.h"

namespace tovi::app {

class UncaughtErrorSink : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override;
};

}  // namespace tovi::app
