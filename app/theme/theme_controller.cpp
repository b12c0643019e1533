/*
 * Holds the theme mode and the language code, saves both in a preferences store and announces
 * changes through signals. A change sets the field first, by applyMode or applyLocale, which stay
 * silent when nothing differs, and is written to the store after that. Whether the look is dark
 * follows from the mode and, in system mode, from the desktop's scheme; both paths end in
 * updateDark, which compares with the last announced value. The constructor reads nothing from the
 * store, so loadTheme has to be called for saved values to count.
 */
#include "theme/theme_controller.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>

#include <stdexcept>

#include "l10n/app_localizations.h"
#include "services/settings_preferences_store.h"

namespace tovi::app {
namespace {

constexpr char kThemeModeKey[] = "theme_mode";
constexpr char kLanguageCodeKey[] = "language_code";
constexpr char kDefaultLanguage[] = "en";
constexpr char kDark[] = "dark";
constexpr char kLight[] = "light";
constexpr char kSystem[] = "system";

QString modeText(ThemeController::ThemeMode mode) {
  switch (mode) {
    case ThemeController::ThemeMode::Dark:
      return QLatin1String(kDark);
    case ThemeController::ThemeMode::Light:
      return QLatin1String(kLight);
    case ThemeController::ThemeMode::System:
      break;
  }
  return QLatin1String(kSystem);
}

// Exact texts only: "Dark" is not "dark".
ThemeController::ThemeMode modeOf(const QVariant& stored) {
  const QString text = stored.toString();
  if (text == QLatin1String(kDark)) return ThemeController::ThemeMode::Dark;
  if (text == QLatin1String(kLight)) return ThemeController::ThemeMode::Light;
  return ThemeController::ThemeMode::System;
}

}  // namespace

ThemeController::ThemeController(std::shared_ptr<PreferencesStore> store,
                                 std::unique_ptr<SystemColorScheme> systemScheme, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      systemScheme_(std::move(systemScheme)),
      locale_(QLatin1String(kDefaultLanguage)) {
  connect(systemScheme_.get(), &SystemColorScheme::schemeChanged, this,
          &ThemeController::updateDark);
  // Seeds the cached value without a signal, so that updateDark later reports real changes only.
  dark_ = dark();
}

ThemeController::~ThemeController() = default;

ThemeController& ThemeController::instance() {
  // Guarded because the application object deletes the controller with its children: the pointer
  // then turns null, and a later call under a new application makes another.
  static QPointer<ThemeController> controller;
  if (!controller) {
    auto* application = QCoreApplication::instance();
    if (!application) throw std::logic_error("ThemeController: no application object yet");
    auto made = std::make_unique<ThemeController>(std::make_shared<SettingsPreferencesStore>(),
                                                  makeSystemColorScheme());
    made->setParent(application);
    controller = made.release();
  }
  return *controller;
}

bool ThemeController::dark() const {
  switch (themeMode_) {
    case ThemeMode::Dark:
      return true;
    case ThemeMode::Light:
      return false;
    case ThemeMode::System:
      break;
  }
  return systemScheme_->scheme() == SystemColorScheme::Scheme::dark;
}

QVariantMap ThemeController::texts() const {
  return lookupAppLocalizations(locale_).texts();
}

void ThemeController::toggleTheme() {
  // In system mode on a dark desktop this sets Dark, so themeModeChanged fires but darkChanged
  // does not: dark() was true already.
  setThemeMode(themeMode_ == ThemeMode::Dark ? ThemeMode::Light : ThemeMode::Dark);
}

void ThemeController::setThemeMode(ThemeMode mode) {
  applyMode(mode);
  store_->setValue(QLatin1String(kThemeModeKey), modeText(mode));
}

void ThemeController::changeLanguage(const QString& code) {
  applyLocale(supportedLanguage(code));
  // Stores the reduced code, not the argument: "fa-IR" is saved as "fa", and a code without a
  // table as "en".
  store_->setValue(QLatin1String(kLanguageCodeKey), locale_);
}

void ThemeController::loadTheme() {
  // Both read before either is applied, so a failing store leaves the defaults in place.
  const ThemeMode mode = modeOf(store_->value(QLatin1String(kThemeModeKey)));
  const QVariant language = store_->value(QLatin1String(kLanguageCodeKey));
  applyMode(mode);
  applyLocale(supportedLanguage(language.isValid() ? language.toString()
                                                   : QLatin1String(kDefaultLanguage)));
}

QString ThemeController::supportedLanguage(const QString& code) {
  static const QRegularExpression separator(QStringLiteral("[-_.@]"));
  const QString language = code.section(separator, 0, 0).toLower();
  return AppLocalizations::isSupported(language) ? language : QLatin1String(kDefaultLanguage);
}

void ThemeController::applyMode(ThemeMode mode) {
  if (mode == themeMode_) return;
  themeMode_ = mode;
  // Listeners may call dark() or theme() here: both work from the new mode, not from dark_, which
  // updateDark refreshes next.
  emit themeModeChanged();
  updateDark();
}

void ThemeController::applyLocale(const QString& code) {
  if (code == locale_) return;
  locale_ = code;
  emit localeChanged();
}

void ThemeController::updateDark() {
  const bool now = dark();
  if (now == dark_) return;
  dark_ = now;
  emit darkChanged();
}

}  // namespace tovi::app
