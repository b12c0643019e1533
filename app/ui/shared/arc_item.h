// A three-quarter ring with round ends, from the top clockwise to the left, in `color` and
// `lineWidth`, inside the item's square; turned by the item's rotation. Painted once into a
// texture with the painter's own antialiasing: no multisampled layer, whose first render costs
// the software rasteriser several hundred milliseconds.
#pragma once

#include <QtQml/qqml.h>
#include <QColor>
#include <QPainter>
#include <QQuickPaintedItem>

namespace tovi::app {

class ArcItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(TurningArcFace)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY lineWidthChanged)

 public:
  explicit ArcItem(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double width);

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();
  void lineWidthChanged();

 private:
  QColor color_;
  double lineWidth_ = 3;
};

}  // namespace tovi::app
