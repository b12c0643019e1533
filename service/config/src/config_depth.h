// Configuration text nested deeper than any proxy-core configuration is refused before it is
// parsed, at the bound every JSON text of the service has (kMaxJsonDepth).
#pragma once

#include <string_view>

namespace tovi::service {

// Raises "Config is nested too deeply" when arrays and objects nest past kMaxJsonDepth.
void CheckConfigDepth(std::string_view text);

}  // namespace tovi::service
