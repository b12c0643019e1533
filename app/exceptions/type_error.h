// A record's reading rule was broken by the value a key holds.
#pragma once

#include <stdexcept>
#include <string>

namespace tovi::app {

class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tovi::app
