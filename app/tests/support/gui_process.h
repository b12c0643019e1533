// One virtual X display, one private folder and one application for a screen test's process
// (each test runs in a process of its own): X rendering with the Material style, the pinned
// fonts, a private configuration folder and no desktop portal (the system theme is unknown,
// hence light), and the guard against the build's public hosts. Screenshots go to the build
// tree.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "public_host_guard.h"
#include "virtual_display.h"

namespace tovi::app::testing {

struct GuiProcess {
  GuiProcess(int width, int height, const char* program) : display(width, height) {
    qputenv("DISPLAY", QByteArray::fromStdString(display.Name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Xvfb has no vertical sync: the threaded render loop draws frames as fast as it can and
    // steps the animations 16.7 ms a frame, so 200 ms would pass in a fraction of that. The
    // basic loop paces its frames at that step.
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(
                                   tools::VirtualDisplay::PinFonts(folder.path().toStdString())));
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.filePath("no-bus").toLocal8Bit());
    qstrncpy(name, program, sizeof(name));
    application = std::make_unique<QGuiApplication>(argc, argv);
    PublicHostGuard::install();
    QDir().mkpath(TOVI_SCREENSHOT_DIR);
  }

  // The process's stored preferences (theme, language), before the theme controller is made.
  void storePreferences(const QByteArray& lines) const {
    QDir().mkpath(folder.filePath("config/tovi-connect"));
    QFile file(folder.filePath("config/tovi-connect/tovi_vpn.conf"));
    if (file.open(QIODevice::WriteOnly)) file.write("[General]\n" + lines);
  }

  static void save(const QImage& image, const QString& name) {
    const QString path = QStringLiteral(TOVI_SCREENSHOT_DIR "/") + name + ".png";
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
  }

  tools::VirtualDisplay display;
  QTemporaryDir folder;
  int argc = 1;
  char name[40] = {};
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication> application;
};

}  // namespace tovi::app::testing
