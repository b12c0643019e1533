// The main window's opening place over work areas of many sizes and scales.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "tovi/host/window_geometry.h"

namespace tovi::host {

void PrintTo(const PixelRect& rect, std::ostream* out) {
  *out << rect.width << "x" << rect.height << " at " << rect.x << "," << rect.y;
}

namespace {

struct GeometryCase {
  const char* name;
  std::optional<PixelRect> workArea;  // physical pixels
  int dpi;
  PixelRect expected;  // logical pixels
};

void PrintTo(const GeometryCase& geometry, std::ostream* out) {
  *out << geometry.name;
}

class MainWindowGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(MainWindowGeometryTest, OpensInItsPlace) {
  EXPECT_EQ(MainWindowGeometry(GetParam().workArea, GetParam().dpi), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    WorkAreas, MainWindowGeometryTest,
    ::testing::Values(
        GeometryCase{"FullHdAt96Dpi", PixelRect{0, 0, 1920, 1040}, 96, {685, 54, 550, 932}},
        // 1280 x 693 logical: the height shrinks, the width keeps its size.
        GeometryCase{"FullHdAt144Dpi", PixelRect{0, 0, 1920, 1040}, 144, {365, 30, 550, 633}},
        GeometryCase{"FullHdAt120Dpi", PixelRect{0, 0, 1920, 1040}, 120, {493, 30, 550, 772}},
        // The same logical area from a monitor at twice and at 1.5 times the pixels.
        GeometryCase{"DoubleScale", PixelRect{0, 0, 3840, 2080}, 192, {685, 54, 550, 932}},
        GeometryCase{"LogicalAreaAsIs", PixelRect{0, 0, 1280, 693}, 96, {365, 30, 550, 633}},
        // The work area's own origin, scaled and truncated (a task bar at the left or the top).
        GeometryCase{"OffsetWorkArea", PixelRect{100, 41, 1920, 1040}, 144, {431, 57, 550, 633}},
        GeometryCase{"Width600", PixelRect{0, 0, 600, 1040}, 96, {30, 54, 540, 932}},
        GeometryCase{"Width609", PixelRect{0, 0, 609, 1040}, 96, {30, 54, 549, 932}},
        GeometryCase{"Width610", PixelRect{0, 0, 610, 1040}, 96, {30, 54, 550, 932}},
        GeometryCase{"Width121", PixelRect{0, 0, 121, 1040}, 96, {30, 54, 61, 932}},
        // Too small to fit to: the default width, not centred.
        GeometryCase{"Width120", PixelRect{0, 0, 120, 1040}, 96, {0, 54, 550, 932}},
        GeometryCase{"Width50", PixelRect{20, 0, 50, 1040}, 96, {20, 54, 550, 932}},
        GeometryCase{"Height991", PixelRect{0, 0, 1920, 991}, 96, {685, 30, 550, 931}},
        GeometryCase{"Height992", PixelRect{0, 0, 1920, 992}, 96, {685, 30, 550, 932}},
        GeometryCase{"Height120", PixelRect{0, 0, 1920, 120}, 96, {685, 0, 550, 932}},
        // Smaller than the size the user may resize to: the window still opens at the fitted size.
        GeometryCase{"SmallScreen", PixelRect{0, 0, 400, 600}, 96, {30, 30, 340, 540}},
        // 135 x 1039.2 logical pixels, each truncated before it is used.
        GeometryCase{"TruncatedAt125Percent", PixelRect{0, 0, 169, 1299}, 120, {30, 53, 75, 932}},
        // No monitor information, or no usable scale: the default place.
        GeometryCase{"NoWorkArea", std::nullopt, 96, {10, 10, 550, 932}},
        GeometryCase{"ZeroDpi", PixelRect{0, 0, 1920, 1040}, 0, {10, 10, 550, 932}},
        GeometryCase{"NegativeDpi", PixelRect{0, 0, 1920, 1040}, -96, {10, 10, 550, 932}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tovi::host
