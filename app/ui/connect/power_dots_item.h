// The power button's two turning rings of dots: 30 on the outer ring clockwise, 26 on the inner
// ring counter-clockwise, each with a wave of size and brightness running along it. progress
// (0 to 1) is the phase of the button's 1400 ms loop. The item is larger than the button's
// square: it holds the outer ring's dots whole and is centred on the square by its user. It is
// drawn again only when what it shows changes.
#pragma once

#include <QtQml/qqml.h>
#include <QColor>
#include <QPainter>
#include <QQuickPaintedItem>

namespace tovi::app {

class PowerDotsItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(PowerDots)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
  Q_PROPERTY(QColor outerColor READ outerColor WRITE setOuterColor NOTIFY outerColorChanged)
  Q_PROPERTY(QColor innerColor READ innerColor WRITE setInnerColor NOTIFY innerColorChanged)
  Q_PROPERTY(double outerRadius READ outerRadius WRITE setOuterRadius NOTIFY outerRadiusChanged)
  Q_PROPERTY(double innerRadius READ innerRadius WRITE setInnerRadius NOTIFY innerRadiusChanged)
  // The side of the square that holds both rings whole.
  Q_PROPERTY(double extent READ extent NOTIFY outerRadiusChanged)
  // How often the rings were drawn (for tests and measurements).
  Q_PROPERTY(int paintCount READ paintCount)

 public:
  explicit PowerDotsItem(QQuickItem* parent = nullptr);

  double progress() const { return progress_; }
  void setProgress(double progress);
  QColor outerColor() const { return outerColor_; }
  void setOuterColor(const QColor& color);
  QColor innerColor() const { return innerColor_; }
  void setInnerColor(const QColor& color);
  double outerRadius() const { return outerRadius_; }
  void setOuterRadius(double radius);
  double innerRadius() const { return innerRadius_; }
  void setInnerRadius(double radius);
  double extent() const;
  int paintCount() const { return paintCount_; }

  void paint(QPainter* painter) override;

 signals:
  void progressChanged();
  void outerColorChanged();
  void innerColorChanged();
  void outerRadiusChanged();
  void innerRadiusChanged();

 private:
  double progress_ = 0;
  QColor outerColor_;
  QColor innerColor_;
  double outerRadius_ = 0;
  double innerRadius_ = 0;
  int paintCount_ = 0;
};

}  // namespace tovi::app
