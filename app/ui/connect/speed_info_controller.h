// The home screen's two traffic cards: this device's download and upload totals as the usage
// holder last loaded them, with the live speeds while a VPN session is active (a speed of zero
// otherwise), each card's accent in the present theme, and the pair's compact class. Made by
// the QML, which sets the holders from the context properties and the width it has.
#pragma once

#include <QtQml/qqml.h>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "providers/device_usage_provider.h"
#include "theme/theme_controller.h"

namespace tovi::app {

class SpeedInfoController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      tovi::app::DeviceUsageProvider* usage READ usage WRITE setUsage NOTIFY usageHolderChanged)
  Q_PROPERTY(tovi::app::ThemeController* theme READ theme WRITE setTheme NOTIFY themeHolderChanged)
  Q_PROPERTY(
      qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY availableWidthChanged)
  // The cards in reading order: download first. Each a map of `label`, `icon` (a Material
  // Design icon character), `totalText`, `speedText`, `lightColor`, `darkColor` and `accent`
  // (the colour of the present theme).
  Q_PROPERTY(QVariantMap download READ download NOTIFY cardsChanged)
  Q_PROPERTY(QVariantMap upload READ upload NOTIFY cardsChanged)
  Q_PROPERTY(QColor cardColor READ cardColor NOTIFY cardsChanged)
  // Smaller type, icons and gaps: the width available to the pair is below 340.
  Q_PROPERTY(bool compact READ compact NOTIFY compactChanged)

 public:
  explicit SpeedInfoController(QObject* parent = nullptr);

  DeviceUsageProvider* usage() const { return usage_; }
  void setUsage(DeviceUsageProvider* usage);
  ThemeController* theme() const { return theme_; }
  void setTheme(ThemeController* theme);
  qreal availableWidth() const { return availableWidth_; }
  void setAvailableWidth(qreal width);

  QVariantMap download() const;
  QVariantMap upload() const;
  QColor cardColor() const;
  bool compact() const;

  // The speed a card shows: the holder's while a session is active, else zero.
  static double shownSpeed(bool sessionActive, double speed);

 signals:
  void usageHolderChanged();
  void themeHolderChanged();
  void availableWidthChanged();
  void cardsChanged();
  void compactChanged();

 private:
  bool dark() const;
  QString language() const;

  QPointer<DeviceUsageProvider> usage_;
  QPointer<ThemeController> theme_;
  qreal availableWidth_ = 0;
};

}  // namespace tovi::app
