// The environment of a screen test's process, set before its QGuiApplication: the test's own
// virtual X display, the basic render loop, the pinned fonts, a private configuration folder
// and no session bus (so no desktop portal answers: the system theme is unknown, hence light).
#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include "virtual_display.h"

namespace tovi::app::testing {

inline void UsePrivateScreen(const tools::VirtualDisplay& display, const QTemporaryDir& folder) {
  qputenv("DISPLAY", QByteArray::fromStdString(display.Name()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Xvfb has no vertical sync: the threaded render loop draws frames as fast as it can and
  // steps the animations 16.7 ms a frame, so 200 ms would pass in a fraction of that. The
  // basic loop paces its frames at that step.
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("FONTCONFIG_FILE",
          QByteArray::fromStdString(tools::VirtualDisplay::PinFonts(folder.path().toStdString())));
  qputenv("XDG_CONFIG_HOME", folder.filePath("config").toLocal8Bit());
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.filePath("no-bus").toLocal8Bit());
}

}  // namespace tovi::app::testing
