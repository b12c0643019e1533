// The user's theme mode and language for the whole application: restored from the preferences
// at start-up (loadTheme), stored at every change, and the theme and texts the screens use.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

#include "services/preferences_store.h"
#include "theme/app_theme.h"
#include "theme/system_color_scheme.h"

namespace tovi::app {

class ThemeController : public QObject {
  Q_OBJECT
  Q_PROPERTY(ThemeMode themeMode READ themeMode NOTIFY themeModeChanged)
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(tovi::app::AppTheme theme READ theme NOTIFY darkChanged)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY localeChanged)

 public:
  // Capitalised, as QML requires of the values it reads.
  enum class ThemeMode { System, Light, Dark };
  Q_ENUM(ThemeMode)

  // systemScheme is never null.
  ThemeController(std::shared_ptr<PreferencesStore> store,
                  std::unique_ptr<SystemColorScheme> systemScheme, QObject* parent = nullptr);
  ~ThemeController() override;

  // The process's controller on the user's preferences, made on first use and owned by the
  // application object (one must exist).
  static ThemeController& instance();

  ThemeMode themeMode() const { return themeMode_; }
  // One of "ar", "en", "fa" and "ru".
  const QString& locale() const { return locale_; }
  // The theme in use: the mode's, or in system mode the desktop's (light when it has none).
  bool dark() const;
  AppTheme theme() const { return dark() ? AppTheme::dark() : AppTheme::light(); }
  QVariantMap texts() const;

  // Dark becomes light; light and system become dark.
  void toggleTheme();
  // Each applies the value at once and then stores it; a store failure is thrown after that.
  void setThemeMode(ThemeMode mode);
  void changeLanguage(const QString& code);
  // Restores both stored values; a store failure is thrown and the values stay as they were.
  void loadTheme();

  // The language part of a code, lower case ("FA", "fa-IR" and "fa_IR.UTF-8" give "fa"), or
  // "en" when there is no table for it.
  static QString supportedLanguage(const QString& code);

 signals:
  void themeModeChanged();
  void localeChanged();
  void darkChanged();

 private:
  void applyMode(ThemeMode mode);
  void applyLocale(const QString& code);
  void updateDark();

  std::shared_ptr<PreferencesStore> store_;
  std::unique_ptr<SystemColorScheme> systemScheme_;
  ThemeMode themeMode_ = ThemeMode::System;
  QString locale_;
  bool dark_ = false;
};

}  // namespace tovi::app
