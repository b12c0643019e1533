// The error hooks as the screens' detached tasks reach them: a failure that no handler took is
// logged as an error that escaped a task of the application.
#pragma once

#include <exception>

#include "ui/shared/error_sink.h"

namespace tovi::app {

class ZoneErrorSink : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override;
};

}  // namespace tovi::app
