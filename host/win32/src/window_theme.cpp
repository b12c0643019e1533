/*
 * Reads the dark title bar setting through one seam and applies it to the window through the
 * other, so either can be replaced separately.
 */
#include "tovi/host/win32/window_theme.h"

#include <dwmapi.h>

#include "tovi/host/title_bar_theme.h"

namespace tovi::host::win32 {

namespace {

class DwmDarkModeAttribute final : public DarkModeAttribute {
 public:
  HRESULT Set(HWND window, DWORD attribute, BOOL value) override {
    return ::DwmSetWindowAttribute(window, attribute, &value, sizeof(value));
  }
};

}  // namespace

DarkModeAttribute& SystemDarkModeAttribute() {
  static DwmDarkModeAttribute attribute;
  return attribute;
}

void UpdateWindowTheme(HWND window, const WindowThemeSeams& seams) {
  const std::optional<bool> dark = DarkTitleBar(*seams.setting);
  // With no answer from the setting, the title bar keeps its present look.
  if (!dark) return;
  seams.attribute->Set(window, kImmersiveDarkModeAttribute, *dark ? TRUE : FALSE);
}

}  // namespace tovi::host::win32
