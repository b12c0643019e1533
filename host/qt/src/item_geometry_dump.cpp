#include "tovi/host/item_geometry_dump.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>

#include <memory>

namespace tovi::host {

namespace {

constexpr char kPathVariable[] = "TOVI_ITEM_GEOMETRY_FILE";
// Frames come in bursts while something moves: one picture after the burst is enough.
constexpr int kSettleMs = 50;
// What QML appends to the class names of the types it makes from a file.
constexpr const char* kQmlTypeMarks[] = {"_QMLTYPE_", "_QML_"};
constexpr char kPointerHandler[] = "QQuickPointerHandler";
constexpr char kPopup[] = "QQuickPopup";
// What a user types (an access code) never reaches the file: only how long it is.
constexpr const char* kTypedTextItems[] = {"QQuickTextInput", "QQuickTextEdit"};

bool TakesTypedText(const QObject& object) {
  for (const char* type : kTypedTextItems) {
    if (object.inherits(type)) return true;
  }
  return false;
}

QString TypeName(const QObject& object) {
  QString name = QString::fromLatin1(object.metaObject()->className());
  for (const char* mark : kQmlTypeMarks) {
    const qsizetype at = name.indexOf(QLatin1String(mark));
    if (at > 0) return name.left(at);
  }
  return name;
}

bool FromFile(const QObject& object) {
  const QString name = QString::fromLatin1(object.metaObject()->className());
  for (const char* mark : kQmlTypeMarks) {
    if (name.contains(QLatin1String(mark))) return true;
  }
  return false;
}

// An entry's type and place in the window.
QJsonObject Placed(const QObject& object, const QRectF& place) {
  return QJsonObject{{"type", TypeName(object)},
                     {"x", place.x()},
                     {"y", place.y()},
                     {"width", place.width()},
                     {"height", place.height()}};
}

void Collect(const QQuickItem& item, qreal parentOpacity, QJsonArray& out) {
  const qreal opacity = parentOpacity * item.opacity();
  if (!item.isVisible() || opacity <= 0) return;
  const QRectF itemPlace = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  const QString text = item.property("text").toString();
  if ((FromFile(item) || !item.objectName().isEmpty() || !text.isEmpty()) &&
      itemPlace.width() > 0 && itemPlace.height() > 0) {
    QJsonObject entry = Placed(item, itemPlace);
    entry.insert("enabled", item.isEnabled());
    if (!item.objectName().isEmpty()) entry.insert("name", item.objectName());
    if (TakesTypedText(item)) {
      entry.insert("textLength", static_cast<qint64>(text.size()));
    } else if (!text.isEmpty()) {
      entry.insert("text", text);
    }
    const QString placeholder = item.property("placeholderText").toString();
    if (!placeholder.isEmpty()) entry.insert("placeholder", placeholder);
    out.append(entry);
  }
  for (const QObject* child : item.children()) {
    if (child->inherits(kPointerHandler) && !child->objectName().isEmpty()) {
      // Pointer handlers (a TapHandler) are no items: each is listed at its item's place, with
      // whether it takes events.
      QJsonObject entry = Placed(*child, itemPlace);
      entry.insert("name", child->objectName());
      entry.insert("enabled", item.isEnabled() && child->property("enabled").toBool());
      out.append(entry);
    } else if (child->inherits(kPopup) && child->property("visible").toBool()) {
      // A popup stays visible through its exit transition, its items faded out of the list
      // while a modal one still takes every press: listed while visible, with whether it is
      // modal.
      QJsonObject entry = Placed(
          *child, item.mapRectToScene(QRectF(
                      child->property("x").toReal(), child->property("y").toReal(),
                      child->property("width").toReal(), child->property("height").toReal())));
      entry.insert("name", child->objectName());
      entry.insert("popup", true);
      entry.insert("modal", child->property("modal").toBool());
      out.append(entry);
    }
  }
  for (const QQuickItem* child : item.childItems()) Collect(*child, opacity, out);
}

}  // namespace

std::unique_ptr<ItemGeometryDump> ItemGeometryDump::FromEnvironment(QQuickWindow& window) {
  const QByteArray path = qgetenv(kPathVariable);
  if (path.isEmpty()) return nullptr;
  return std::make_unique<ItemGeometryDump>(window, QString::fromLocal8Bit(path));
}

ItemGeometryDump::ItemGeometryDump(QQuickWindow& window, QString path)
    : window_(window), path_(std::move(path)) {
  pending_.setSingleShot(true);
  pending_.setInterval(kSettleMs);
  QObject::connect(&pending_, &QTimer::timeout, this, [this] { Write(); });
  QObject::connect(&window_, &QQuickWindow::frameSwapped, this, [this] {
    if (!pending_.isActive()) pending_.start();
  });
}

void ItemGeometryDump::Write() {
  QJsonArray items;
  if (const QQuickItem* root = window_.contentItem()) Collect(*root, 1.0, items);
  const QRect frame = window_.geometry();
  const QJsonObject picture{{"window", QJsonObject{{"x", frame.x()},
                                                   {"y", frame.y()},
                                                   {"width", frame.width()},
                                                   {"height", frame.height()},
                                                   {"visible", window_.isVisible()}}},
                            {"items", items}};
  // Whole or not at all: the reader never sees half a picture.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(picture).toJson(QJsonDocument::Compact));
  file.commit();
}

}  // namespace tovi::host
