// A time-out that did not pass through a transport: an operation bounded as a whole ran out.
#pragma once

#include <stdexcept>

namespace tovi::app {

class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("TimeoutException: the operation timed out") {}
};

}  // namespace tovi::app
