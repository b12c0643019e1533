// The theme mode and language: restored from the stored values, stored at every change, kept
// across a restart on the same preferences file, and a failing store passed on.
#include "theme/theme_controller.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

#include "memory_preferences_store.h"
#include "services/settings_preferences_store.h"

namespace tovi::app {
namespace {

using Mode = ThemeController::ThemeMode;
using testing::MemoryPreferencesStore;

// Reports a fixed system colour scheme, already settled, so the results do not depend on the
// desktop the tests run on.
class FixedScheme : public SystemColorScheme {
 public:
  explicit FixedScheme(Scheme scheme = Scheme::unknown) : scheme_(scheme) {}
  Scheme scheme() const override { return scheme_; }
  bool settled() const override { return true; }

 private:
  Scheme scheme_;
};

// The store is shared, so a test can look into it while the controller uses it. Without a second
// argument the system reports the value-initialised Scheme, under which a controller in system
// mode is not dark.
std::unique_ptr<ThemeController> makeController(std::shared_ptr<PreferencesStore> store,
                                                SystemColorScheme::Scheme system = {}) {
  return std::make_unique<ThemeController>(std::move(store), std::make_unique<FixedScheme>(system));
}

// An invalid QVariant, written {}, means that the key is not stored at all, unlike a stored empty
// text.
struct RestoreCase {
  QVariant themeMode;
  QVariant languageCode;
  Mode mode;
  const char* locale;
};

// The quotes keep a stored empty text apart from an absent value in the printed case.
std::string storedText(const QVariant& stored) {
  return stored.isValid() ? "\"" + stored.toString().toStdString() + "\"" : "absent";
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RestoreCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RestoreCase& restore, std::ostream* out) {
  *out << "theme_mode " << storedText(restore.themeMode) << " language_code "
       << storedText(restore.languageCode);
}

class ThemeRestoreTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(ThemeRestoreTest, RestoresModeAndLanguage) {
  const RestoreCase& restore = GetParam();
  auto store = std::make_shared<MemoryPreferencesStore>();
  // Absent values are not inserted, so the controller meets a missing key and not a key with an
  // invalid value.
  if (restore.themeMode.isValid()) store->values.insert("theme_mode", restore.themeMode);
  if (restore.languageCode.isValid()) store->values.insert("language_code", restore.languageCode);
  // A copy from before the restore: a stored "fa_IR" has to stay as it is and not be rewritten to
  // "fa".
  const auto stored = store->values;
  auto controller = makeController(store);
  controller->loadTheme();
  EXPECT_EQ(controller->themeMode(), restore.mode) << restore.themeMode.toString().toStdString();
  EXPECT_EQ(controller->locale(), QLatin1String(restore.locale))
      << restore.languageCode.toString().toStdString();
  EXPECT_EQ(store->values, stored);  // restoring writes nothing
  // Every restored language has its texts.
  EXPECT_FALSE(controller->texts().value("ok").toString().isEmpty());
}

// The two values fall back independently: "Dark" gives system, while the "FA" beside it is still
// read as fa. The mode is not trimmed either, so " dark" gives system. A language is cut at its
// separator, which turns "ru_RU.UTF-8" into ru.
INSTANTIATE_TEST_SUITE_P(
    StoredValues, ThemeRestoreTest,
    ::testing::Values(RestoreCase{{}, {}, Mode::System, "en"},
                      RestoreCase{"dark", "ru", Mode::Dark, "ru"},
                      RestoreCase{"light", "ar", Mode::Light, "ar"},
                      RestoreCase{"system", "fa", Mode::System, "fa"},
                      RestoreCase{"light", {}, Mode::Light, "en"},
                      // The mode is read exactly; the language by its part, in any case.
                      RestoreCase{"Dark", "FA", Mode::System, "fa"},
                      RestoreCase{"LIGHT", "Ru", Mode::System, "ru"},
                      RestoreCase{"dark", "fa_IR", Mode::Dark, "fa"},
                      RestoreCase{"dark", "ar-EG", Mode::Dark, "ar"},
                      RestoreCase{"dark", "ru_RU.UTF-8", Mode::Dark, "ru"},
                      // Anything else: system and English.
                      RestoreCase{"dim", "de", Mode::System, "en"},
                      RestoreCase{"", "", Mode::System, "en"},
                      RestoreCase{" dark", "english", Mode::System, "en"},
                      RestoreCase{5, 7, Mode::System, "en"}));

// loadTheme is never called here, so these are the values set by construction alone.
TEST(ThemeControllerTest, StartsInSystemModeAndEnglish) {
  auto controller = makeController(std::make_shared<MemoryPreferencesStore>());
  EXPECT_EQ(controller->themeMode(), Mode::System);
  EXPECT_EQ(controller->locale(), QStringLiteral("en"));
  EXPECT_FALSE(controller->dark());
  EXPECT_EQ(controller->texts().value("ok").toString(), QStringLiteral("OK"));
}

TEST(ThemeControllerTest, TogglesApplyAtOnceAndAreStored) {
  auto store = std::make_shared<MemoryPreferencesStore>();
  auto controller = makeController(store);
  QSignalSpy modeChanged(controller.get(), &ThemeController::themeModeChanged);
  QSignalSpy darkChanged(controller.get(), &ThemeController::darkChanged);
  QSignalSpy localeChanged(controller.get(), &ThemeController::localeChanged);

  // The first toggle leaves system mode, which is not dark under this scheme, and goes to dark;
  // the following ones alternate.
  const std::pair<Mode, const char*> toggles[] = {
      {Mode::Dark, "dark"}, {Mode::Light, "light"}, {Mode::Dark, "dark"}};
  for (const auto& [mode, text] : toggles) {
    controller->toggleTheme();
    EXPECT_EQ(controller->themeMode(), mode);
    EXPECT_EQ(controller->dark(), mode == Mode::Dark);
    EXPECT_EQ(controller->theme().isDark, mode == Mode::Dark);
    EXPECT_EQ(store->values.value("theme_mode"), QString::fromLatin1(text));
  }
  EXPECT_EQ(modeChanged.size(), 3);
  // The effective theme goes from light to dark, light and dark again, so each toggle gives one
  // signal.
  EXPECT_EQ(darkChanged.size(), 3);

  // Setting the same value again stores it without a notification.
  store->values.clear();
  controller->setThemeMode(Mode::Dark);
  EXPECT_EQ(store->values.value("theme_mode"), QStringLiteral("dark"));
  EXPECT_EQ(modeChanged.size(), 3);
  controller->setThemeMode(Mode::System);
  EXPECT_EQ(store->values.value("theme_mode"), QStringLiteral("system"));
  controller->toggleTheme();  // system becomes dark
  EXPECT_EQ(controller->themeMode(), Mode::Dark);

  controller->changeLanguage("fa");
  EXPECT_EQ(controller->locale(), QStringLiteral("fa"));
  EXPECT_EQ(store->values.value("language_code"), QStringLiteral("fa"));
  EXPECT_EQ(controller->texts().value("ok").toString(), QString::fromUtf8("باشه"));
  // The reduced code is stored, not the text passed in.
  controller->changeLanguage("ru_RU");
  EXPECT_EQ(store->values.value("language_code"), QStringLiteral("ru"));
  // An unsupported language falls back to English, and it is "en" that gets stored, not "de".
  controller->changeLanguage("de");
  EXPECT_EQ(controller->locale(), QStringLiteral("en"));
  EXPECT_EQ(store->values.value("language_code"), QStringLiteral("en"));
  // One signal each for fa, ru and the fallback to en.
  EXPECT_EQ(localeChanged.size(), 3);
}

// Three controllers use one file in turn. The braces destroy the first two and their stores before
// the next opens the file, as a restart would.
TEST(ThemeControllerTest, ChoicesSurviveARestartOnTheSameFile) {
  QTemporaryDir folder;
  const QString ini = folder.filePath("preferences.ini");
  {
    auto controller = makeController(std::make_shared<SettingsPreferencesStore>(ini));
    controller->loadTheme();
    // Two toggles lead from system over dark to light. Light differs from the default mode and
    // from the dark system scheme used next, so neither can pass for a restored value.
    controller->toggleTheme();
    controller->toggleTheme();
    controller->changeLanguage("fa");
  }
  {
    auto controller = makeController(std::make_shared<SettingsPreferencesStore>(ini),
                                     SystemColorScheme::Scheme::dark);
    // Until loadTheme ends: the system theme and English.
    EXPECT_EQ(controller->themeMode(), Mode::System);
    // Dark only through the system scheme passed in above, since the mode is still system.
    EXPECT_TRUE(controller->dark());
    EXPECT_EQ(controller->locale(), QStringLiteral("en"));
    // Attached before loadTheme, so the one signal counted below is the change from en to fa.
    QSignalSpy localeChanged(controller.get(), &ThemeController::localeChanged);
    controller->loadTheme();
    EXPECT_EQ(controller->themeMode(), Mode::Light);
    EXPECT_FALSE(controller->dark());
    EXPECT_EQ(controller->locale(), QStringLiteral("fa"));
    EXPECT_EQ(localeChanged.size(), 1);
    controller->toggleTheme();
    controller->changeLanguage("RU");
  }
  auto controller = makeController(std::make_shared<SettingsPreferencesStore>(ini));
  controller->loadTheme();
  EXPECT_EQ(controller->themeMode(), Mode::Dark);
  EXPECT_EQ(controller->locale(), QStringLiteral("ru"));

  // Reading the raw file pins down the key names and spellings on disk. A round trip through the
  // same store would still succeed if reading and writing changed together.
  QFile file(ini);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("theme_mode=dark")) << text.toStdString();
  EXPECT_TRUE(text.contains("language_code=ru")) << text.toStdString();
}

// A store whose writes fail, and whose read of one key fails.
class FailingStore : public MemoryPreferencesStore {
 public:
  // Only the chosen key fails; the others are read from the values in memory, which a test fills
  // directly because setValue throws.
  QVariant value(const QString& key) const override {
    if (key == failingRead) throw std::runtime_error("read failed");
    return MemoryPreferencesStore::value(key);
  }
  void setValue(const QString&, const QVariant&) override {
    throw std::runtime_error("The preferences could not be written: access denied");
  }
  QString failingRead;
};

// The change and its signal come before the write. The exception therefore tells the caller that
// the choice was not stored, while it stays in effect for the running application.
TEST(ThemeControllerTest, AFailedWriteIsPassedOnAfterTheChange) {
  auto controller = makeController(std::make_shared<FailingStore>());
  QSignalSpy modeChanged(controller.get(), &ThemeController::themeModeChanged);
  QSignalSpy localeChanged(controller.get(), &ThemeController::localeChanged);
  EXPECT_THROW(controller->toggleTheme(), std::runtime_error);
  EXPECT_EQ(controller->themeMode(), Mode::Dark);
  EXPECT_EQ(modeChanged.size(), 1);
  EXPECT_THROW(controller->changeLanguage("ar"), std::runtime_error);
  EXPECT_EQ(controller->locale(), QStringLiteral("ar"));
  EXPECT_EQ(localeChanged.size(), 1);
}

// The mode could be read, but the language could not. The stored dark must not be applied alone,
// so a failed restore leaves both values at their defaults.
TEST(ThemeControllerTest, AFailedRestoreKeepsTheDefaults) {
  auto store = std::make_shared<FailingStore>();
  store->values.insert("theme_mode", "dark");
  store->failingRead = "language_code";
  auto controller = makeController(store);
  EXPECT_THROW(controller->loadTheme(), std::runtime_error);
  EXPECT_EQ(controller->themeMode(), Mode::System);
  EXPECT_EQ(controller->locale(), QStringLiteral("en"));
}

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  // Each channel is first turned into linear light, so 0.5 becomes about 0.214. The weights add up
  // to 1, which puts black at 0 and white at 1. Alpha plays no part, hence the limit to opaque
  // colours.
  const auto luminance = [](const QColor& colour) {
    const auto linear = [](double channel) {
      return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
  };
  // Sorting the two makes the order of the arguments irrelevant and keeps the ratio at 1 or above.
  const double lighter = std::max(luminance(a), luminance(b));
  const double darker = std::min(luminance(a), luminance(b));
  // White on black gives 1.05 / 0.05 = 21, and two equal colours give 1. The added 0.05 also keeps
  // the divisor above zero for black.
  return (lighter + 0.05) / (darker + 0.05);
}

TEST(AppThemeTest, BothThemesKeepTextReadable) {
  // The WCAG AA minimum for text of normal size.
  constexpr double kTextContrast = 4.5;
  for (const AppTheme* theme : {&AppTheme::light(), &AppTheme::dark()}) {
    // Names the theme in a failure message, since both themes run through the same expectations.
    SCOPED_TRACE(theme->isDark ? "dark" : "light");
    EXPECT_GE(contrast(theme->onPrimary, theme->primary), kTextContrast);
    EXPECT_GE(contrast(theme->onSecondary, theme->secondary), kTextContrast);
    EXPECT_GE(contrast(theme->onError, theme->error), kTextContrast);
    EXPECT_GE(contrast(theme->onBackground, theme->background), kTextContrast);
    EXPECT_GE(contrast(theme->onAppBar, theme->appBar), kTextContrast);
    EXPECT_GE(contrast(theme->onSurface, theme->surface), kTextContrast);
    EXPECT_GE(contrast(theme->onSurfaceVariant, theme->surface), kTextContrast);
    EXPECT_GE(contrast(theme->onSurface, theme->inputFill), kTextContrast);
    EXPECT_GE(contrast(theme->onPrimaryContainer, theme->primaryContainer), kTextContrast);
    EXPECT_GE(contrast(theme->onSnackBar, theme->snackBar), kTextContrast);
    EXPECT_GE(contrast(theme->snackBarAction, theme->snackBar), kTextContrast);
    // The page and the cards on it can be told apart.
    EXPECT_NE(theme->background, theme->surface);
  }
  EXPECT_FALSE(AppTheme::light().isDark);
  EXPECT_TRUE(AppTheme::dark().isDark);
  // Compares addresses: dark() returns a reference to the same object at each call, not to a new
  // one.
  EXPECT_EQ(&AppTheme::dark(), &AppTheme::dark());
}

}  // namespace
}  // namespace tovi::app
