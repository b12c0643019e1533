// Whether the main window's title bar is drawn dark: it follows the user's application theme,
// read afresh at every call (at creation and on each colourisation change).
#pragma once

#include <optional>

#include "tovi/os/theme_setting.h"

namespace tovi::host {

// True (dark) for AppsUseLightTheme = 0, false for any other value, nothing when the value cannot
// be read: the title bar is then left as it is.
std::optional<bool> DarkTitleBar(os::ThemeSetting& setting = os::SystemThemeSetting());

}  // namespace tovi::host
