/*
 * Paints two concentric rings of dots whose places, sizes and opacities all follow from one
 * progress value. The setters ignore an unchanged value; otherwise they store it, ask for a
 * repaint and notify. paint then draws the outer ring and the inner ring from the stored values,
 * around the item's centre.
 */
#include "ui/connect/power_dots_item.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovi::app {
namespace {

struct Ring {
  int dots;
  double smallestDot;
  double largestDot;
  // +1 clockwise on the screen, -1 counter-clockwise.
  int turn;
};

constexpr Ring kOuter{30, 2.0, 3.2, +1};
constexpr Ring kInner{26, 1.8, 2.8, -1};
// How fast the wave runs along a ring, per dot.
constexpr double kWaveStep = 0.45;
constexpr double kLeastOpacity = 0.3;
constexpr double kOpacityRange = 0.55;
// Room beyond the largest dot for its antialiased edge.
constexpr double kEdge = 1.0;

void PaintRing(QPainter& painter, QPointF centre, const Ring& ring, double radius,
               const QColor& color, double progress) {
  // A whole turn per unit of progress: 0 and 1 give the same picture, so a repeating loop has no
  // jump.
  const double phase = 2 * std::numbers::pi * progress;
  for (int i = 0; i < ring.dots; ++i) {
    // Maps the sine from -1..1 to 0..1. At 0.45 radians per dot, one wave spans about 14 dots.
    const double wave = (std::sin(kWaveStep * i + phase) + 1) / 2;
    // Outer dots stand 12 degrees apart. At progress 0.25, outer dot 0 has turned 90 degrees, from
    // the right to the bottom.
    const double angle = 2 * std::numbers::pi * i / ring.dots + ring.turn * phase;
    QColor dot = color;
    // Scales the colour's own alpha, from 0.3 of it at wave 0 to 0.85 at wave 1.
    dot.setAlphaF(
        float(std::clamp(kLeastOpacity + kOpacityRange * wave, 0.0, 1.0) * color.alphaF()));
    painter.setBrush(dot);
    // Screen y grows downwards: a growing angle turns clockwise.
    const QPointF at = centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
    // This is a radius, as drawEllipse expects: an outer dot at wave 0.5 gets 2.6 and is 5.2
    // across.
    const double size = ring.smallestDot + wave * (ring.largestDot - ring.smallestDot);
    painter.drawEllipse(at, size, size);
  }
}

}  // namespace

PowerDotsItem::PowerDotsItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void PowerDotsItem::setProgress(double progress) {
  if (progress_ == progress) return;
  progress_ = progress;
  update();
  emit progressChanged();
}

void PowerDotsItem::setOuterColor(const QColor& color) {
  if (outerColor_ == color) return;
  outerColor_ = color;
  update();
  emit outerColorChanged();
}

void PowerDotsItem::setInnerColor(const QColor& color) {
  if (innerColor_ == color) return;
  innerColor_ = color;
  update();
  emit innerColorChanged();
}

void PowerDotsItem::setOuterRadius(double radius) {
  if (outerRadius_ == radius) return;
  outerRadius_ = radius;
  setImplicitSize(extent(), extent());
  update();
  emit outerRadiusChanged();
}

void PowerDotsItem::setInnerRadius(double radius) {
  if (innerRadius_ == radius) return;
  innerRadius_ = radius;
  update();
  emit innerRadiusChanged();
}

double PowerDotsItem::extent() const {
  // For radii 100 and 80: max(103.2, 82.8) + 1 = 104.2, doubled to 208.4.
  return 2 * (std::max(outerRadius_ + kOuter.largestDot, innerRadius_ + kInner.largestDot) + kEdge);
}

void PowerDotsItem::paint(QPainter* painter) {
  ++paintCount_;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  const QPointF centre(width() / 2, height() / 2);
  PaintRing(*painter, centre, kOuter, outerRadius_, outerColor_, progress_);
  PaintRing(*painter, centre, kInner, innerRadius_, innerColor_, progress_);
}

}  // namespace tovi::app
