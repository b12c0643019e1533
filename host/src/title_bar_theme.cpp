/*
 * Derives dark mode from the light-theme setting: 0 means dark, and a failed read gives nullopt.
 */
#include "tovi/host/title_bar_theme.h"

#include <cstdint>

namespace tovi::host {

std::optional<bool> DarkTitleBar(os::ThemeSetting& setting) {
  std::uint32_t appsUseLightTheme = 0;
  if (setting.ReadAppsUseLightTheme(appsUseLightTheme) != os::kErrorSuccess) return std::nullopt;
  return appsUseLightTheme == 0;
}

}  // namespace tovi::host
