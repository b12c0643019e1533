#include "tovi/host/host_window.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define TOVI_HOST_XCB 1
#endif

#include <utility>

#include "startup/app_main.h"
#include "startup/screen_preload.h"
#include "tovi/channel/method_channel.h"
#include "tovi/host/device_identity_channel.h"
#include "tovi/host/frame_trace.h"
#include "tovi/host/item_geometry_dump.h"
#include "tovi/host/vpn_channel.h"

namespace tovi::host {

namespace {

constexpr char kWindowTitle[] = "tovi-connect";
constexpr char kDeviceIdentityChannel[] = "device_identity";

// Until the first frame is drawn, X shows what the window's background says, and a window
// without one shows black: it gets the theme's background, the colour the first frame clears to.
void PaintBackgroundBeforeFirstFrame(QQuickView& view) {
#ifdef TOVI_HOST_XCB
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  view.create();
  const QColor color = view.color();
  const uint32_t pixel = (static_cast<uint32_t>(color.red()) << 16) |
                         (static_cast<uint32_t>(color.green()) << 8) |
                         static_cast<uint32_t>(color.blue());
  xcb_change_window_attributes(x11->connection(), static_cast<xcb_window_t>(view.winId()),
                               XCB_CW_BACK_PIXEL, &pixel);
  xcb_flush(x11->connection());
#else
  (void)view;
#endif
}

}  // namespace

HostWindow::HostWindow(QString dataFolder, QStringList arguments, VpnServiceBridge::Sender send)
    : dataFolder_(std::move(dataFolder)),
      arguments_(std::move(arguments)),
      send_(std::move(send)) {}

HostWindow::~HostWindow() {
  // The bridge first: its last answers reach the application through the engine.
  if (vpnChannelRegistered_) UnregisterVpnChannel();
  geometryDump_.reset();
  frameTrace_.reset();
  view_.reset();
  engine_.reset();
  app_.reset();
  deviceIdentity_.reset();
}

bool HostWindow::Create(const PixelRect& geometry, const std::function<bool()>& beforeApplication) {
  engine_ = std::make_unique<QQmlEngine>();
  // The screens' types, loaded while the trust bundle is parsed, before the window's making
  // takes this thread.
  app::ScreenPreload preload(*engine_);
  preload.finish();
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
  frameTrace_ = FrameTrace::FromEnvironment(*view_);
  if (beforeApplication && !beforeApplication()) return false;
  app_ = std::make_unique<app::AppMain>(
      app::AppHost{*engine_, *view_, messenger_, dataFolder_, arguments_});
  ShowOnceRooted();
  return true;
}

void HostWindow::ShowOnceRooted() {
  PaintBackgroundBeforeFirstFrame(*view_);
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
