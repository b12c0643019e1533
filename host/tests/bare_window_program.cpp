// The floor of the host's start: a Qt Quick window with one rectangle, made the way the host
// makes its own (an engine, a view, a component), which appends "<monotonic ns> first-frame" to
// TOVI_FRAME_TRACE_FILE once its first frame is swapped, as the host does.
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <chrono>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  QQuickView view(&engine, nullptr);
  view.setTitle(QStringLiteral("bare"));
  view.resize(550, 932);
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nRectangle { anchors.fill: parent; color: \"#1e88e5\" }\n",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  auto* item = qobject_cast<QQuickItem*>(root.get());
  if (item == nullptr) return 1;
  item->setParentItem(view.contentItem());
  const QString path = QString::fromLocal8Bit(qgetenv("TOVI_FRAME_TRACE_FILE"));
  bool written = false;
  QObject::connect(
      &view, &QQuickWindow::frameSwapped, &view,
      [&] {
        if (written) return;
        written = true;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const std::string line =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
            " first-frame\n";
        QFile file(path);
        if (file.open(QIODevice::Append)) file.write(line.data(), qint64(line.size()));
      },
      Qt::DirectConnection);
  view.show();
  return QGuiApplication::exec();
}
