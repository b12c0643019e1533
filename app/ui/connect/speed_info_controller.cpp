/*
 * Turns the usage holder's byte counts and speeds, and the theme's colours and language, into the
 * maps that the two cards show. Nothing is cached: download(), upload() and cardColor() compute
 * their value at every read, so the setters' main work is to wire the holders' change signals to
 * cardsChanged, which makes QML read again. Either holder may be missing, and then zeros, or
 * English and the light colours, stand in. The width takes a path of its own and does not touch
 * the cards.
 */
#include "ui/connect/speed_info_controller.h"

#include "l10n/app_localizations.h"

namespace tovi::app {

namespace {

constexpr qreal kCompactBelowWidth = 340;
constexpr char kDefaultLanguage[] = "en";
// The card's background in the light and the dark theme.
constexpr QRgb kLightCard = 0xFFFFFF;
constexpr QRgb kDarkCard = 0x2A2D33;

// The key is looked up in the text table at each read, so a language change needs no new
// Direction. The icon is a single UTF-16 unit, which limits it to U+FFFF.
struct Direction {
  const char* labelKey;
  // A Material Design icon.
  char16_t icon;
  QRgb lightColor;
  QRgb darkColor;
};
// arrow-down and arrow-up.
constexpr Direction kDownload{"download", 0xF045, 0x2A78D6, 0x3987E5};
constexpr Direction kUpload{"upload", 0xF05D, 0xEB6834, 0xD95926};

QVariantMap Card(const Direction& direction, qint64 total, double speed,
                 const AppLocalizations& texts, bool dark) {
  const QColor light(direction.lightColor);
  const QColor darkColor(direction.darkColor);
  return QVariantMap{
      {QStringLiteral("label"), texts.text(QString::fromLatin1(direction.labelKey))},
      {QStringLiteral("icon"), QString(QChar(direction.icon))},
      {QStringLiteral("totalText"), DeviceUsageProvider::formatBytes(total)},
      {QStringLiteral("speedText"), DeviceUsageProvider::formatSpeed(speed)},
      {QStringLiteral("lightColor"), light},
      {QStringLiteral("darkColor"), darkColor},
      {QStringLiteral("accent"), dark ? darkColor : light},
  };
}

}  // namespace

SpeedInfoController::SpeedInfoController(QObject* parent) : QObject(parent) {}

void SpeedInfoController::setUsage(DeviceUsageProvider* usage) {
  if (usage == usage_) return;
  // Without this the old holder would go on refreshing the cards, and setting it again later would
  // connect it twice.
  if (usage_) disconnect(usage_, nullptr, this, nullptr);
  usage_ = usage;
  if (usage_) {
    // The braced list compiles only while the five signals share one signature.
    for (const auto signal :
         {&DeviceUsageProvider::downloadBytesChanged, &DeviceUsageProvider::uploadBytesChanged,
          &DeviceUsageProvider::downloadSpeedChanged, &DeviceUsageProvider::uploadSpeedChanged,
          &DeviceUsageProvider::sessionActiveChanged}) {
      connect(usage_, signal, this, &SpeedInfoController::cardsChanged);
    }
  }
  emit usageHolderChanged();
  emit cardsChanged();
}

void SpeedInfoController::setTheme(ThemeController* theme) {
  if (theme == theme_) return;
  if (theme_) disconnect(theme_, nullptr, this, nullptr);
  theme_ = theme;
  if (theme_) {
    connect(theme_, &ThemeController::darkChanged, this, &SpeedInfoController::cardsChanged);
    connect(theme_, &ThemeController::localeChanged, this, &SpeedInfoController::cardsChanged);
  }
  emit themeHolderChanged();
  emit cardsChanged();
}

void SpeedInfoController::setAvailableWidth(qreal width) {
  if (width == availableWidth_) return;
  // Must be read before the width changes. From the initial 0 to 400 the answer goes from true to
  // false and compactChanged follows; from 400 to 340 it stays false, as 340 itself is not
  // compact.
  const bool wasCompact = compact();
  availableWidth_ = width;
  emit availableWidthChanged();
  if (compact() != wasCompact) emit compactChanged();
}

QVariantMap SpeedInfoController::download() const {
  const AppLocalizations& texts = lookupAppLocalizations(language());
  if (!usage_) return Card(kDownload, 0, 0, texts, dark());
  return Card(kDownload, usage_->downloadBytes(),
              shownSpeed(usage_->sessionActive(), usage_->downloadSpeed()), texts, dark());
}

QVariantMap SpeedInfoController::upload() const {
  const AppLocalizations& texts = lookupAppLocalizations(language());
  if (!usage_) return Card(kUpload, 0, 0, texts, dark());
  return Card(kUpload, usage_->uploadBytes(),
              shownSpeed(usage_->sessionActive(), usage_->uploadSpeed()), texts, dark());
}

QColor SpeedInfoController::cardColor() const {
  // QColor makes these values opaque whatever their top byte, so 0x2A2D33 becomes red 42, green
  // 45, blue 51.
  return QColor(dark() ? kDarkCard : kLightCard);
}

bool SpeedInfoController::compact() const {
  return availableWidth_ < kCompactBelowWidth;
}

double SpeedInfoController::shownSpeed(bool sessionActive, double speed) {
  return sessionActive ? speed : 0.0;
}

bool SpeedInfoController::dark() const {
  return theme_ && theme_->dark();
}

QString SpeedInfoController::language() const {
  return theme_ ? theme_->locale() : QString::fromLatin1(kDefaultLanguage);
}

}  // namespace tovi::app
