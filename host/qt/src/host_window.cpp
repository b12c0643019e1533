#include "tovi/host/host_window.h"

#include <QQmlEngine>
#include <QQuickView>

#include <utility>

#include "startup/app_main.h"
#include "tovi/channel/method_channel.h"
#include "tovi/host/device_identity_channel.h"
#include "tovi/host/item_geometry_dump.h"
#include "tovi/host/vpn_channel.h"

namespace tovi::host {

namespace {

constexpr char kWindowTitle[] = "tovi-connect";
constexpr char kDeviceIdentityChannel[] = "device_identity";

}  // namespace

HostWindow::HostWindow(QString dataFolder, QStringList arguments, VpnServiceBridge::Sender send)
    : dataFolder_(std::move(dataFolder)),
      arguments_(std::move(arguments)),
      send_(std::move(send)) {}

HostWindow::~HostWindow() {
  // The bridge first: its last answers reach the application through the engine.
  if (vpnChannelRegistered_) UnregisterVpnChannel();
  geometryDump_.reset();
  view_.reset();
  engine_.reset();
  app_.reset();
  deviceIdentity_.reset();
}

void HostWindow::Create(const PixelRect& geometry) {
  engine_ = std::make_unique<QQmlEngine>();
  view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
  view_->setTitle(QString::fromLatin1(kWindowTitle));
  view_->setGeometry(geometry.x, geometry.y, geometry.width, geometry.height);
  // Only what the user can resize it to: the window may open smaller on a small work area.
  view_->setMinimumSize(QSize(kMinimumWindowWidth, kMinimumWindowHeight));

  RegisterVpnChannel(messenger_, *view_, send_);
  vpnChannelRegistered_ = true;
  deviceIdentity_ = std::make_unique<channel::MethodChannel>(
      messenger_, QString::fromLatin1(kDeviceIdentityChannel));
  deviceIdentity_->SetMethodCallHandler(
      [](const channel::MethodCall& call, std::unique_ptr<channel::MethodResult> result) {
        HandleDeviceIdentityCall(call, std::move(result));
      });

  geometryDump_ = ItemGeometryDump::FromEnvironment(*view_);
  app_ = std::make_unique<app::AppMain>(
      app::AppHost{*engine_, *view_, messenger_, dataFolder_, arguments_});
  ShowOnceRooted();
}

void HostWindow::ShowOnceRooted() {
  if (view_->rootObject()) {
    view_->show();
    return;
  }
  QObject::connect(view_.get(), &QQuickView::statusChanged, view_.get(), [this] {
    if (view_->rootObject() && !view_->isVisible()) view_->show();
  });
}

void HostWindow::Raise() {
  if (!view_ || !view_->isVisible()) return;
  if (view_->windowStates() & Qt::WindowMinimized) view_->showNormal();
  view_->raise();
  view_->requestActivate();
}

}  // namespace tovi::host
