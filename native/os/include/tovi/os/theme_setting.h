// Whether the user's applications use the light theme. Windows: the DWORD AppsUseLightTheme under
// HKCU Software\Microsoft\Windows\CurrentVersion\Themes\Personalize, read again at every call.
// Linux has no such value beside the desktop portal's colour scheme, which the application reads
// itself: the Linux layer always answers kErrorFileNotFound, as for a missing value.
#pragma once

#include <cstdint>

#include "tovi/os/win_error.h"

namespace tovi::os {

class ThemeSetting {
 public:
  virtual ~ThemeSetting() = default;
  // A missing key or value fails with kErrorFileNotFound, a value of another type than DWORD
  // with the registry's ERROR_UNSUPPORTED_TYPE (1630); `out` is left alone on failure.
  virtual WinError ReadAppsUseLightTheme(std::uint32_t& out) = 0;
};

// The user's theme setting (process-wide, stateless).
ThemeSetting& SystemThemeSetting();

}  // namespace tovi::os
