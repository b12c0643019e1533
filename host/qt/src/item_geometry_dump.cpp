#include "tovi/host/item_geometry_dump.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

#include <cstdio>
#include <future>
#include <memory>
#include <unordered_map>
#include <utility>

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

// What the picture needs of an object's class, learnt once per picture: the class names and
// the properties looked up by name cost more than the walk itself.
struct ClassFacts {
  QString type;
  bool fromFile = false;
  bool typedText = false;
  bool pointerHandler = false;
  bool popup = false;
  // Property indexes, -1 where the class has none.
  int text = -1;
  int placeholder = -1;
};

class ClassCache {
 public:
  const ClassFacts& Of(const QObject& object) {
    const QMetaObject* meta = object.metaObject();
    auto found = facts_.find(meta);
    if (found == facts_.end()) {
      ClassFacts facts{TypeName(object),
                       FromFile(object),
                       TakesTypedText(object),
                       object.inherits(kPointerHandler),
                       object.inherits(kPopup),
                       meta->indexOfProperty("text"),
                       meta->indexOfProperty("placeholderText")};
      found = facts_.emplace(meta, std::move(facts)).first;
    }
    return found->second;
  }

 private:
  // Node-based: a class's facts stay where they are while others are added.
  std::unordered_map<const QMetaObject*, ClassFacts> facts_;
};

// A property by its index in the object's class, else a dynamic property of that name.
QVariant Read(const QObject& object, int index, const char* name) {
  if (index >= 0) return object.metaObject()->property(index).read(&object);
  return object.dynamicPropertyNames().isEmpty() ? QVariant() : object.property(name);
}

// An entry's type and place in the window.
QJsonObject Placed(const ClassFacts& facts, const QRectF& place) {
  return QJsonObject{{"type", facts.type},
                     {"x", place.x()},
                     {"y", place.y()},
                     {"width", place.width()},
                     {"height", place.height()}};
}

void Collect(const QQuickItem& item, qreal parentOpacity, ClassCache& classes, QJsonArray& out) {
  const qreal opacity = parentOpacity * item.opacity();
  if (!item.isVisible() || opacity <= 0) return;
  const ClassFacts& facts = classes.Of(item);
  const QRectF itemPlace = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  const QString text = Read(item, facts.text, "text").toString();
  if ((facts.fromFile || !item.objectName().isEmpty() || !text.isEmpty()) &&
      itemPlace.width() > 0 && itemPlace.height() > 0) {
    QJsonObject entry = Placed(facts, itemPlace);
    entry.insert("enabled", item.isEnabled());
    if (!item.objectName().isEmpty()) entry.insert("name", item.objectName());
    if (facts.typedText) {
      entry.insert("textLength", static_cast<qint64>(text.size()));
    } else if (!text.isEmpty()) {
      entry.insert("text", text);
    }
    const QString placeholder = Read(item, facts.placeholder, "placeholderText").toString();
    if (!placeholder.isEmpty()) entry.insert("placeholder", placeholder);
    out.append(entry);
  }
  for (const QObject* child : item.children()) {
    const ClassFacts& childFacts = classes.Of(*child);
    if (childFacts.pointerHandler && !child->objectName().isEmpty()) {
      // Pointer handlers (a TapHandler) are no items: each is listed at its item's place, with
      // whether it takes events.
      QJsonObject entry = Placed(childFacts, itemPlace);
      entry.insert("name", child->objectName());
      entry.insert("enabled", item.isEnabled() && child->property("enabled").toBool());
      out.append(entry);
    } else if (childFacts.popup && child->property("visible").toBool()) {
      // A popup stays visible through its exit transition, its items faded out of the list
      // while a modal one still takes every press: listed while visible, with whether it is
      // modal.
      QJsonObject entry = Placed(
          childFacts, item.mapRectToScene(QRectF(
                          child->property("x").toReal(), child->property("y").toReal(),
                          child->property("width").toReal(), child->property("height").toReal())));
      entry.insert("name", child->objectName());
      entry.insert("popup", true);
      entry.insert("modal", child->property("modal").toBool());
      out.append(entry);
    }
  }
  for (const QQuickItem* child : item.childItems()) Collect(*child, opacity, classes, out);
}

// Whole or not at all: the reader never sees half a picture. Renamed over the last one, never
// synced to the disk: the picture is for a driver that reads it now.
void WritePicture(const QString& path, const QByteArray& bytes) {
  const QString written = path + QStringLiteral(".new");
  QFile file(written);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  const bool whole = file.write(bytes) == bytes.size();
  file.close();
  if (!whole || std::rename(QFile::encodeName(written).constData(),
                            QFile::encodeName(path).constData()) != 0) {
    QFile::remove(written);
  }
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
  ClassCache classes;
  if (const QQuickItem* root = window_.contentItem()) Collect(*root, 1.0, classes, items);
  const QRect frame = window_.geometry();
  QJsonObject picture{{"window", QJsonObject{{"x", frame.x()},
                                             {"y", frame.y()},
                                             {"width", frame.width()},
                                             {"height", frame.height()},
                                             {"visible", window_.isVisible()}}},
                      {"items", std::move(items)}};
  // The scene is read here; the text is made and written beside the GUI thread, one picture
  // after the other.
  if (writing_.valid()) writing_.wait();
  writing_ = std::async(std::launch::async, [path = path_, picture = std::move(picture)] {
    WritePicture(path, QJsonDocument(picture).toJson(QJsonDocument::Compact));
  });
}

}  // namespace tovi::host
