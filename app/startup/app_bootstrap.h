// What the root of the user interface starts once it is on screen: the stored theme and
// language, then the notifications facility. Until the theme is loaded the screens use the
// system theme and English; a failing step is logged and the application keeps the defaults.
#pragma once

#include <QObject>
#include <QString>

class QQuickWindow;

namespace tovi::app {

class ThemeController;

class AppBootstrap : public QObject {
  Q_OBJECT

 public:
  explicit AppBootstrap(ThemeController& theme, QObject* parent = nullptr);

  // Starts the bootstrap, without waiting, just after the window's first frame.
  void initState(QQuickWindow& window);

  static void logBootstrapFailure(const QString& error, const QString& step,
                                  const QString& stack = QString());

 private:
  void bootstrap();

  ThemeController& theme_;
  bool started_ = false;
};

}  // namespace tovi::app
