// A read-only picture of the window for drivers that test it through real input events: when
// TOVI_ITEM_GEOMETRY_FILE names a file, the window's items (QML components by type, named items,
// items showing a text; of a field the user types into only its length; the popups still visible,
// modal or not) with their place in the window are written to it as JSON after the frames that
// change them. Off without the variable; it reads the scene and never changes it.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <future>
#include <memory>

class QQuickWindow;

namespace tovi::host {

class ItemGeometryDump : public QObject {
 public:
  // Null when the variable is not set.
  static std::unique_ptr<ItemGeometryDump> FromEnvironment(QQuickWindow& window);

  ItemGeometryDump(QQuickWindow& window, QString path);

 private:
  void Write();

  QQuickWindow& window_;
  QString path_;
  QTimer pending_;
  // The last picture on its way to the file, off the GUI thread; waited for before the next one
  // and when the dump goes.
  std::future<void> writing_;
};

}  // namespace tovi::host
