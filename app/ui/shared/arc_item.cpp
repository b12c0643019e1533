/*
 * Draws the arc from the colour, line width and current size; a setter given an equal value
 * returns early, without a signal or repaint.
 */
#include "ui/shared/arc_item.h"

#include <QPen>

#include <algorithm>

namespace tovi::app {
namespace {

// The painter's angles are in sixteenths of a degree, counter-clockwise from three o'clock.
constexpr int kStartAngle = 90 * 16;
// Negative is clockwise: 270 degrees from twelve o'clock ends at nine.
constexpr int kSweepAngle = -270 * 16;

}  // namespace

ArcItem::ArcItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void ArcItem::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void ArcItem::setLineWidth(double width) {
  if (width == lineWidth_) return;
  lineWidth_ = width;
  emit lineWidthChanged();
  update();
}

void ArcItem::paint(QPainter* painter) {
  const double side = std::min(width(), height());
  if (side <= lineWidth_) return;
  QPen pen(color_, lineWidth_);
  pen.setCapStyle(Qt::RoundCap);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  // The stroke straddles its path, so half of it needs room inside the square: 40 by 30 with width
  // 3 gives a 27 square at (6.5, 1.5).
  const double inset = lineWidth_ / 2;
  const QRectF ring((width() - side) / 2 + inset, (height() - side) / 2 + inset, side - lineWidth_,
                    side - lineWidth_);
  painter->drawArc(ring, kStartAngle, kSweepAngle);
}

}  // namespace tovi::app
