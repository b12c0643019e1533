/*
 * Fades the theme from one set of colours to another when the controller's theme changes. The
 * controller's signal sets the two end points and starts an animation from 0 to 1, and each of its
 * values becomes a new mixed theme that is announced with themeChanged. The theme shown last is
 * also the starting point of the next change, so an interrupted fade goes on without a jump.
 */
#include "theme/animated_theme.h"

namespace tovi::app {
namespace {

QColor Blend(const QColor& from, const QColor& to, double progress) {
  const auto mix = [progress](float a, float b) {
    return a + (b - a) * static_cast<float>(progress);
  };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                          mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

// Starts as a copy of the target, so what the list below does not name, isDark among it, has its
// final value from the first step.
AppTheme Blend(const AppTheme& from, const AppTheme& to, double progress) {
  AppTheme theme = to;
  for (QColor AppTheme::*colour : {&AppTheme::primary,
                                   &AppTheme::onPrimary,
                                   &AppTheme::primaryContainer,
                                   &AppTheme::onPrimaryContainer,
                                   &AppTheme::secondary,
                                   &AppTheme::onSecondary,
                                   &AppTheme::error,
                                   &AppTheme::onError,
                                   &AppTheme::background,
                                   &AppTheme::onBackground,
                                   &AppTheme::appBar,
                                   &AppTheme::onAppBar,
                                   &AppTheme::surface,
                                   &AppTheme::onSurface,
                                   &AppTheme::onSurfaceVariant,
                                   &AppTheme::outline,
                                   &AppTheme::inputFill,
                                   &AppTheme::snackBar,
                                   &AppTheme::onSnackBar,
                                   &AppTheme::snackBarAction}) {
    theme.*colour = Blend(from.*colour, to.*colour, progress);
  }
  return theme;
}

}  // namespace

// All three themes start equal, so theme() is right before any change. target_ and theme_ copy
// from_, which therefore has to stay declared before them.
AnimatedTheme::AnimatedTheme(ThemeController& controller, QObject* parent)
    : QObject(parent),
      controller_(controller),
      from_(controller.theme()),
      target_(from_),
      theme_(from_) {
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(static_cast<int>(kThemeChangeDuration.count()));
  connect(&animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { step(value.toDouble()); });
  connect(&controller_, &ThemeController::darkChanged, this, &AnimatedTheme::startChange);
}

void AnimatedTheme::startChange() {
  // A change during a change starts from the colours on screen.
  animation_.stop();
  from_ = theme_;
  target_ = controller_.theme();
  // Emitted after target_ is set because dark() reads it; listeners get the new value before the
  // colours move.
  emit darkChanged();
  animation_.start();
}

void AnimatedTheme::step(double progress) {
  // The end takes the target itself, free of rounding from the mix.
  theme_ = progress >= 1.0 ? target_ : Blend(from_, target_, progress);
  emit themeChanged();
}

}  // namespace tovi::app
