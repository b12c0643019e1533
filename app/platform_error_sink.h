// Where the screens' detached tasks send an error nobody handled: the error hooks, as an error
// that reached the platform unhandled.
#pragma once

#include "ui/error_sink.h"

namespace tovi::app {

class PlatformErrorSink : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override;
};

}  // namespace tovi::app
