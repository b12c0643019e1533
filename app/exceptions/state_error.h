// An operation was asked for while its inputs do not allow it (a missing id, a step out of order).
#pragma once

#include <stdexcept>
#include <string>

namespace tovi::app {

class StateError : public std::runtime_error {
 public:
  explicit StateError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tovi::app
