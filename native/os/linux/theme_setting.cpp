/*
 * Supplies the one theme setting object of the process on Linux, where reading the light-theme
 * value reports "file not found" and leaves the output argument untouched.
 */
#include "tovi/os/theme_setting.h"

namespace tovi::os {

namespace {

class LinuxThemeSetting final : public ThemeSetting {
 public:
  WinError ReadAppsUseLightTheme(std::uint32_t&) override { return kErrorFileNotFound; }
};

}  // namespace

ThemeSetting& SystemThemeSetting() {
  static LinuxThemeSetting setting;
  return setting;
}

}  // namespace tovi::os
