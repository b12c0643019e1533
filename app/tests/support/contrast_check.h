// The contrast of what a screen draws, measured on its pixels: for every text on screen (icons
// and emoji aside), its background is the colour most of its box shows and its colour the pixel
// of the glyphs that differs most from that background; the two must reach 4.5:1, or 3:1 for
// large text (bold from 18 px, any weight from 24 px). Disabled and faded items are left out,
// as the contrast rules leave them out, and so are texts a scrolled list has cut.
#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QString>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tovi::app::testing {

inline double RelativeLuminance(const QColor& color) {
  const auto channel = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

inline double ContrastRatio(const QColor& a, const QColor& b) {
  const double first = RelativeLuminance(a);
  const double second = RelativeLuminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

struct MeasuredText {
  QString text;
  QString objectName;
  QRect box;
  QColor background;
  QColor ink;
  double ratio = 0;
  double needed = 4.5;

  std::string describe() const {
    return "\"" + text.left(40).toStdString() + "\" (" + objectName.toStdString() + ") at " +
           std::to_string(box.x()) + "," + std::to_string(box.y()) + ": " +
           ink.name().toStdString() + " on " + background.name().toStdString() + " = " +
           std::to_string(ratio).substr(0, 4) + ":1, needs " + std::to_string(needed).substr(0, 3);
  }
};

namespace contrast_detail {

inline bool Shown(const QQuickItem* item) {
  for (const QQuickItem* at = item; at; at = at->parentItem()) {
    if (!at->isVisible() || !at->isEnabled() || at->opacity() < 0.99) return false;
  }
  return true;
}

// The colour most pixels of the box show, from a histogram of 4-bit channels.
inline QColor Background(const QImage& image, const QRect& box) {
  QHash<int, int> counts;
  QHash<int, QRgb> sample;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      const int key = ((qRed(pixel) >> 4) << 8) | ((qGreen(pixel) >> 4) << 4) | (qBlue(pixel) >> 4);
      if (++counts[key] == 1) sample.insert(key, pixel);
    }
  }
  int best = -1;
  int bestCount = 0;
  for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
    if (it.value() > bestCount) {
      best = it.key();
      bestCount = it.value();
    }
  }
  return best < 0 ? QColor() : QColor(sample.value(best));
}

inline void Collect(const QQuickItem* item, const QImage& image, std::vector<MeasuredText>& out) {
  if (!item->isVisible()) return;
  if (item->inherits("QQuickText") && Shown(item)) {
    const QString text = item->property("text").toString().trimmed();
    const QFont font = item->property("font").value<QFont>();
    const bool symbols = font.family().contains(QLatin1String("Material Design Icons")) ||
                         font.family().contains(QLatin1String("Emoji"));
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->property("contentWidth").toReal(),
                                                     item->property("contentHeight").toReal()));
    // Where the glyphs are: the content box, placed by the item's alignment.
    QRectF glyphs = scene;
    const QRectF whole = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const int alignment = item->property("effectiveHorizontalAlignment").toInt();
    if (alignment & Qt::AlignRight) glyphs.moveRight(whole.right());
    if (alignment & Qt::AlignHCenter) glyphs.moveLeft(whole.center().x() - glyphs.width() / 2);
    const int vertical = item->property("verticalAlignment").toInt();
    if (vertical & Qt::AlignVCenter) glyphs.moveTop(whole.center().y() - glyphs.height() / 2);
    if (vertical & Qt::AlignBottom) glyphs.moveBottom(whole.bottom());
    glyphs = glyphs.intersected(whole);
    QRect box = glyphs.toAlignedRect().intersected(image.rect());
    // A text a clipping parent (a scrolled list) cuts is not read where it is cut off.
    QRectF shown = glyphs;
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
      if (at->clip())
        shown = shown.intersected(at->mapRectToScene(QRectF(0, 0, at->width(), at->height())));
    }
    const bool uncut = shown.width() * shown.height() >= 0.95 * glyphs.width() * glyphs.height();
    if (uncut && !text.isEmpty() && !symbols && box.width() >= 4 && box.height() >= 6) {
      MeasuredText measured;
      measured.text = text;
      measured.objectName = item->objectName();
      measured.box = box;
      measured.background = Background(image, box);
      double best = 1;
      for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
          const QColor pixel(image.pixel(x, y));
          const double ratio = ContrastRatio(pixel, measured.background);
          if (ratio > best) {
            best = ratio;
            measured.ink = pixel;
          }
        }
      }
      measured.ratio = best;
      const qreal size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 4 / 3;
      const qreal scale = item->mapRectToScene(QRectF(0, 0, 1, 1)).height();
      const bool bold = font.weight() >= QFont::Bold || font.bold();
      if ((bold && size * scale >= 18) || size * scale >= 24) measured.needed = 3;
      out.push_back(measured);
    }
  }
  for (const QQuickItem* child : item->childItems()) Collect(child, image, out);
}

}  // namespace contrast_detail

// Every text the picture of the tree shows, measured.
inline std::vector<MeasuredText> MeasureTexts(const QQuickItem* root, const QImage& image) {
  std::vector<MeasuredText> out;
  if (root) contrast_detail::Collect(root, image, out);
  return out;
}

// The texts below their needed contrast, described; empty when every text reads.
inline std::vector<std::string> ContrastFailures(const QQuickItem* root, const QImage& image) {
  std::vector<std::string> failures;
  for (const MeasuredText& text : MeasureTexts(root, image)) {
    if (text.ratio + 1e-6 < text.needed) failures.push_back(text.describe());
  }
  return failures;
}

// How many pixels of the item's box on the picture lie within `tolerance` (the sum of the
// channels' differences) of the colour: whether a spinner or a bar is drawn, and in what.
inline int PixelsNear(const QQuickItem* item, const QImage& image, const QColor& color,
                      int tolerance = 60) {
  const QRect box =
      item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect() &
      image.rect();
  int near = 0;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green()) +
              std::abs(pixel.blue() - color.blue()) <
          tolerance) {
        ++near;
      }
    }
  }
  return near;
}

}  // namespace tovi::app::testing
