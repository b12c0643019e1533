// Configuration text nested deeper than any proxy-core configuration is refused before it is
// parsed: writing, copying and comparing JSON values recurses once per level.
#pragma once

#include <string_view>

namespace tovi::service {

inline constexpr int kMaxConfigDepth = 100;

// Raises "Config is nested too deeply" when arrays and objects nest past kMaxConfigDepth.
void CheckConfigDepth(std::string_view text);

}  // namespace tovi::service
