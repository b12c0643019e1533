#include "tovi/host/window_geometry.h"

namespace tovi::host {

namespace {

constexpr PixelRect kDefaultGeometry{10, 10, 550, 932};
// A dimension of the work area at most this large is too small to shrink the window to fit.
constexpr int kSmallestFittedWorkArea = 120;
// What the window leaves free of a work area it does not fit.
constexpr int kWorkAreaMargin = 60;

// Logical pixels of a physical length, truncated; integer arithmetic keeps 1040 at 144 DPI at
// exactly 693.
int ToLogical(int physical, int dpi) {
  return static_cast<int>(static_cast<long long>(physical) * kBaseDpi / dpi);
}

int FittedLength(int workArea, int preferred) {
  if (workArea > kSmallestFittedWorkArea && workArea - kWorkAreaMargin < preferred) {
    return workArea - kWorkAreaMargin;
  }
  return preferred;
}

int CentredStart(int workAreaStart, int workArea, int length) {
  return workAreaStart + (workArea > length ? (workArea - length) / 2 : 0);
}

}  // namespace

PixelRect MainWindowGeometry(const std::optional<PixelRect>& workArea, int dpi) {
  if (!workArea || dpi <= 0) return kDefaultGeometry;
  const int width = ToLogical(workArea->width, dpi);
  const int height = ToLogical(workArea->height, dpi);
  PixelRect geometry;
  geometry.width = FittedLength(width, kDefaultGeometry.width);
  geometry.height = FittedLength(height, kDefaultGeometry.height);
  geometry.x = CentredStart(ToLogical(workArea->x, dpi), width, geometry.width);
  geometry.y = CentredStart(ToLogical(workArea->y, dpi), height, geometry.height);
  return geometry;
}

}  // namespace tovi::host
