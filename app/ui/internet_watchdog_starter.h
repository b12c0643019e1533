// The internet watchdog as the home screen starts it once the start-up is done.
#pragma once

#include <optional>

#include "model/user.h"

namespace tovi::app {

class InternetWatchdogStarter {
 public:
  virtual ~InternetWatchdogStarter() = default;
  virtual void startInternetWatchdog(std::optional<User> user) = 0;
};

}  // namespace tovi::app
