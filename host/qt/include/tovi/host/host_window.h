// The main window: created hidden at its place, with the engine, the host's two channels and
// the application's start-up in it, and shown once the application's root exists (a hidden
// window draws no frame, so waiting for one would never show it). Going, it stops the "v2ray"
// bridge first: every call still pending is answered while the engine and the application are
// still there.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "tovi/channel/channel_messenger.h"
#include "tovi/host/vpn_service_bridge.h"
#include "tovi/host/window_geometry.h"

class QQmlEngine;
class QQuickView;

namespace tovi::channel {
class MethodChannel;
}

namespace tovi::app {
class AppMain;
}

namespace tovi::host {

class FrameTrace;
class ItemGeometryDump;

class HostWindow {
 public:
  // `send` takes the bridge's requests to the service (the service pipe when empty).
  HostWindow(QString dataFolder, QStringList arguments, VpnServiceBridge::Sender send = {});
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  ~HostWindow();

  // Once. `geometry` in logical pixels. A start-up error of the application is thrown.
  // `beforeApplication` runs once the window and the engine exist, before the application's
  // start-up; when it answers false nothing more is made and Create answers false.
  bool Create(const PixelRect& geometry, const std::function<bool()>& beforeApplication = {});
  // Un-minimises, raises and activates the window; nothing before it is shown.
  void Raise();

  QQuickView& View() { return *view_; }
  channel::ChannelMessenger& Messenger() { return messenger_; }

 private:
  void ShowOnceRooted();

  QString dataFolder_;
  QStringList arguments_;
  VpnServiceBridge::Sender send_;
  // Declared first: the application's channels use it until they go.
  channel::ChannelMessenger messenger_;
  std::unique_ptr<app::AppMain> app_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<channel::MethodChannel> deviceIdentity_;
  // Only under a test driver (TOVI_ITEM_GEOMETRY_FILE).
  std::unique_ptr<ItemGeometryDump> geometryDump_;
  // Only under a measuring driver (TOVI_FRAME_TRACE_FILE).
  std::unique_ptr<FrameTrace> frameTrace_;
  bool vpnChannelRegistered_ = false;
};

}  // namespace tovi::host
