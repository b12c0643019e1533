// The main window's title bar follows the user's application theme: dark for
// AppsUseLightTheme = 0, light for any other value, left alone when the value cannot be read.
#pragma once

#include <windows.h>

#include "tovi/os/theme_setting.h"

namespace tovi::host::win32 {

// DWMWA_USE_IMMERSIVE_DARK_MODE.
inline constexpr DWORD kImmersiveDarkModeAttribute = 20;

// The window manager's attribute call; tests record it.
class DarkModeAttribute {
 public:
  virtual ~DarkModeAttribute() = default;
  virtual HRESULT Set(HWND window, DWORD attribute, BOOL value) = 0;
};

DarkModeAttribute& SystemDarkModeAttribute();

struct WindowThemeSeams {
  os::ThemeSetting* setting = &os::SystemThemeSetting();
  DarkModeAttribute* attribute = &SystemDarkModeAttribute();
};

void UpdateWindowTheme(HWND window, const WindowThemeSeams& seams = {});

}  // namespace tovi::host::win32
