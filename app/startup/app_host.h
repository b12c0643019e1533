// What the host gives the application module: its engine and window (created hidden; the host
// shows it once the root exists), the messenger of the host's channels, the data folder beside
// the host with the assets on disk, and the arguments after the program name.
#pragma once

#include <QString>
#include <QStringList>

class QQmlEngine;
class QQuickView;

namespace tovi::channel {
class ChannelMessenger;
}

namespace tovi::app {

struct AppHost {
  QQmlEngine& engine;
  QQuickView& view;
  channel::ChannelMessenger& messenger;
  QString dataFolder;
  QStringList arguments;
};

}  // namespace tovi::app
