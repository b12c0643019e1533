#include "config_depth.h"

#include <stdexcept>

namespace tovi::service {

namespace {

constexpr const char* kTooDeep = "Config is nested too deeply";

}  // namespace

void CheckConfigDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxConfigDepth) throw std::runtime_error(kTooDeep);
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace tovi::service
