// Where the main window opens, worked out once from the primary monitor's work area and DPI: the
// window keeps its portrait size where it fits, takes the work area less a margin where it does
// not, and sits in the middle of the work area.
#pragma once

#include <optional>

namespace tovi::host {

// Pixels at 100 % scale.
inline constexpr int kBaseDpi = 96;
// The smallest size, in logical pixels, to which the user can resize the window; the window may
// open smaller on a small work area.
inline constexpr int kMinimumWindowWidth = 360;
inline constexpr int kMinimumWindowHeight = 640;

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The window's origin and size in logical pixels. `workArea` is in physical pixels of a monitor
// of `dpi` (a work area already in logical pixels is passed with kBaseDpi); without a work area,
// or with a DPI of 0 or less, the window takes its default place.
PixelRect MainWindowGeometry(const std::optional<PixelRect>& workArea, int dpi);

}  // namespace tovi::host
