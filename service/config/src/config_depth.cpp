/*
 * Turns the shared nesting check into an exception, so a caller can stop before parsing the text.
 */
#include "config_depth.h"

#include <stdexcept>

#include "tovi/common/compact_json.h"

namespace tovi::service {

namespace {

constexpr const char* kTooDeep = "Config is nested too deeply";

}  // namespace

void CheckConfigDepth(std::string_view text) {
  if (NestsDeeperThan(text)) throw std::runtime_error(kTooDeep);
}

}  // namespace tovi::service
