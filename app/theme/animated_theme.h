// The theme the screens draw with: the controller's theme, and during a change of theme every
// colour on its way from the old theme to the new one over kThemeChangeDuration.
#pragma once

#include <QObject>
#include <QVariantAnimation>

#include <chrono>

#include "theme/app_theme.h"
#include "theme/theme_controller.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kThemeChangeDuration{200};

class AnimatedTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(tovi::app::AppTheme theme READ theme NOTIFY themeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  explicit AnimatedTheme(ThemeController& controller, QObject* parent = nullptr);

  const AppTheme& theme() const { return theme_; }
  // The theme the change goes to (at once, unlike the colours).
  bool dark() const { return target_.isDark; }

 signals:
  void themeChanged();
  void darkChanged();

 private:
  void startChange();
  void step(double progress);

  ThemeController& controller_;
  QVariantAnimation animation_;
  AppTheme from_;
  AppTheme target_;
  AppTheme theme_;
};

}  // namespace tovi::app
