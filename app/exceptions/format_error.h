// Text that does not have the form its reader expects (a stored value, an encoding).
#pragma once

#include <stdexcept>
#include <string>

namespace tovi::app {

class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tovi::app
