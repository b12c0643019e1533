/*
 * Turns two constant tables of packed colours, one for each brightness, into the theme objects
 * that callers share. The first call of light() or dark() builds its theme through build(), and
 * later calls return a reference to the same object. The app bar has no table entry of its own:
 * build() derives its colours from the page background.
 */
#include "theme/app_theme.h"

namespace tovi::app {
namespace {

// The Material 3 tonal palette of the blue seed 0xFF2196F3, one brightness each.
struct Palette {
  // Packed as 0xAARRGGBB. A field left out of a table below would be 0, which is fully transparent
  // black, and the compiler need not complain.
  QRgb primary;
  QRgb onPrimary;
  QRgb primaryContainer;
  QRgb onPrimaryContainer;
  QRgb secondary;
  QRgb onSecondary;
  QRgb error;
  QRgb onError;
  QRgb background;
  QRgb onBackground;
  QRgb surface;
  // Equal to surface in the light table but lighter in the dark one, where cards have to stand
  // out: 0xFF2A2D33 against 0xFF1D2024.
  QRgb card;
  QRgb onSurface;
  QRgb onSurfaceVariant;
  QRgb outline;
  QRgb inputFill;
  QRgb snackBar;
  QRgb onSnackBar;
  QRgb snackBarAction;
};

constexpr Palette kLight = {
    .primary = 0xFF0061A4,
    .onPrimary = 0xFFFFFFFF,
    .primaryContainer = 0xFFD1E4FF,
    .onPrimaryContainer = 0xFF001D36,
    .secondary = 0xFF535F70,
    .onSecondary = 0xFFFFFFFF,
    .error = 0xFFBA1A1A,
    .onError = 0xFFFFFFFF,
    .background = 0xFFF3F6FB,
    .onBackground = 0xFF1A1C1E,
    .surface = 0xFFFFFFFF,
    .card = 0xFFFFFFFF,
    .onSurface = 0xFF1A1C1E,
    .onSurfaceVariant = 0xFF43474E,
    .outline = 0xFF73777F,
    .inputFill = 0xFFE7ECF3,
    // The scheme's inverse surface, as the Material style has it.
    .snackBar = 0xFF2F3033,
    .onSnackBar = 0xFFF1F0F4,
    .snackBarAction = 0xFF9ECAFF,
};

constexpr Palette kDark = {
    .primary = 0xFF9ECAFF,
    .onPrimary = 0xFF003258,
    .primaryContainer = 0xFF00497D,
    .onPrimaryContainer = 0xFFD1E4FF,
    .secondary = 0xFFBBC7DB,
    .onSecondary = 0xFF253140,
    .error = 0xFFFFB4AB,
    .onError = 0xFF690005,
    .background = 0xFF111418,
    .onBackground = 0xFFE3E2E6,
    .surface = 0xFF1D2024,
    .card = 0xFF2A2D33,
    .onSurface = 0xFFE3E2E6,
    .onSurfaceVariant = 0xFFC3C7CF,
    .outline = 0xFF8D9199,
    .inputFill = 0xFF2A2E34,
    // Its own: the inverse surface would be a light bar on the dark page.
    .snackBar = 0xFF2C3138,
    .onSnackBar = 0xFFE3E2E6,
    .snackBarAction = 0xFF9ECAFF,
};

}  // namespace

// A function-local static is built once, even with several threads calling, and the reference
// stays valid until the program ends.
const AppTheme& AppTheme::light() {
  static const AppTheme theme = build(false);
  return theme;
}

const AppTheme& AppTheme::dark() {
  static const AppTheme theme = build(true);
  return theme;
}

AppTheme AppTheme::build(bool dark) {
  const Palette& palette = dark ? kDark : kLight;
  AppTheme theme;
  theme.isDark = dark;
  // fromRgba keeps the alpha byte, which QColor's QRgb constructor ignores. The light primary
  // 0xFF0061A4 becomes alpha 255, red 0, green 97, blue 164.
  theme.primary = QColor::fromRgba(palette.primary);
  theme.onPrimary = QColor::fromRgba(palette.onPrimary);
  theme.primaryContainer = QColor::fromRgba(palette.primaryContainer);
  theme.onPrimaryContainer = QColor::fromRgba(palette.onPrimaryContainer);
  theme.secondary = QColor::fromRgba(palette.secondary);
  theme.onSecondary = QColor::fromRgba(palette.onSecondary);
  theme.error = QColor::fromRgba(palette.error);
  theme.onError = QColor::fromRgba(palette.onError);
  theme.background = QColor::fromRgba(palette.background);
  theme.onBackground = QColor::fromRgba(palette.onBackground);
  // Has to follow the two background lines; before them it would copy an invalid colour.
  theme.appBar = theme.background;
  theme.onAppBar = theme.onBackground;
  theme.surface = QColor::fromRgba(palette.surface);
  theme.card = QColor::fromRgba(palette.card);
  theme.onSurface = QColor::fromRgba(palette.onSurface);
  theme.onSurfaceVariant = QColor::fromRgba(palette.onSurfaceVariant);
  theme.outline = QColor::fromRgba(palette.outline);
  theme.inputFill = QColor::fromRgba(palette.inputFill);
  theme.snackBar = QColor::fromRgba(palette.snackBar);
  theme.onSnackBar = QColor::fromRgba(palette.onSnackBar);
  theme.snackBarAction = QColor::fromRgba(palette.snackBarAction);
  return theme;
}

}  // namespace tovi::app
