/*
 * Reads the current user's light or dark preference for apps from the registry, afresh on each
 * call.
 */
#include "tovi/os/theme_setting.h"

#include <windows.h>

namespace tovi::os {

namespace {

constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightThemeValue[] = L"AppsUseLightTheme";

class RegistryThemeSetting final : public ThemeSetting {
 public:
  WinError ReadAppsUseLightTheme(std::uint32_t& out) override {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The type filter rejects a value that is not a DWORD. A missing value also returns an error,
    // and out keeps its old content.
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue,
                       RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    out = value;
    return ERROR_SUCCESS;
  }
};

}  // namespace

ThemeSetting& SystemThemeSetting() {
  static RegistryThemeSetting setting;
  return setting;
}

}  // namespace tovi::os
