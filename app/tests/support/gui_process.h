// The process of a window test: a private virtual X display, the pinned fonts, a private
// configuration folder and no desktop portal, then the QGuiApplication on the xcb platform.
// Screenshots go to the test's TOVI_SCREENSHOT_DIR.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "virtual_display.h"

namespace tovi::app::testing {

struct GuiProcess {
  // Environment changes the test needs before the application exists are made before this.
  GuiProcess(const char* programName, int width, int height)
      : display(width, height), name(programName) {
    qputenv("DISPLAY", QByteArray::fromStdString(display.Name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Xvfb has no vertical sync: the threaded render loop draws frames as fast as it can and
    // steps the animations 16.7 ms a frame, so 200 ms would pass in a fraction of that. The
    // basic loop paces its frames at that step.
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(
                                   tools::VirtualDisplay::PinFonts(folder.path().toStdString())));
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toLocal8Bit());
    // No desktop portal answers: the system theme is unknown, hence light.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.filePath("no-bus").toLocal8Bit());
    argv[0] = name.data();
    application = std::make_unique<QGuiApplication>(argc, argv);
    QDir().mkpath(TOVI_SCREENSHOT_DIR);
  }

  tools::VirtualDisplay display;
  QTemporaryDir folder;
  std::string name;
  int argc = 1;
  char* argv[2] = {nullptr, nullptr};
  std::unique_ptr<QGuiApplication> application;
};

inline void SaveScreenshot(const QImage& image, const char* name) {
  const QString path = QStringLiteral(TOVI_SCREENSHOT_DIR "/") + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
}

}  // namespace tovi::app::testing
