/*
 * Builds the engine once the window handle exists and routes the window's messages through it.
 * HandleCreated makes the controller, then the plug-ins and channels that need its engine, and
 * puts its view in the client area; HandleDestroyed takes down the VPN channel before the
 * controller. In between, HandleMessage offers a message to the VPN bridge, then the engine, then
 * the base class, and stops at the first that claims it.
 */
#include "tovi/host/win32/host_window.h"

#include "tovi/host/device_identity.h"
#include "tovi/host/win32/device_identity_channel.h"
#include "tovi/host/win32/vpn_channel.h"
#include "tovi/host/win32/windows_plugins.h"

namespace tovi::host::win32 {

HostWindow::HostWindow(const engine::EngineProject& project, VpnServiceBridge::Sender send,
                       WindowThemeSeams theme)
    : Win32Window(theme), project_(project), send_(std::move(send)) {}

HostWindow::~HostWindow() {
  deviceIdentity_.reset();
  controller_.reset();
}

bool HostWindow::HandleCreated() {
  if (!Win32Window::HandleCreated()) return false;

  const RECT frame = ClientArea();
  controller_.reset();
  controller_ = std::make_unique<engine::ViewController>(frame.right - frame.left,
                                                         frame.bottom - frame.top, project_);
  if (!controller_->engine() || !controller_->view()) return false;

  engine::Engine& engine = *controller_->engine();
  RegisterWindowsPlugins(engine);
  RegisterVpnChannel(engine.Messenger(), WindowHandle(), send_);
  deviceIdentity_ =
      std::make_unique<engine::EngineMethodChannel>(engine.Messenger(), kDeviceIdentityChannelName);
  deviceIdentity_->SetMethodCallHandler(
      [](const engine::EngineMethodCall& call, std::unique_ptr<engine::EngineMethodResult> result) {
        HandleDeviceIdentityCall(call, std::move(result));
      });
  SetContent(controller_->view()->NativeWindow());
  // Set before the redraw is forced: the window stays hidden until a frame calls back, and the
  // forced frame covers the case of one drawn before the callback was set.
  engine.SetNextFrameCallback([this] { ShowHostWindow(); });
  controller_->ForceRedraw();
  return true;
}

void HostWindow::HandleDestroyed() {
  // The bridge answers every pending call while the engine still exists.
  UnregisterVpnChannel();
  controller_.reset();
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (DeliverVpnCompletion(message, lparam)) return 0;
  // Empty until HandleCreated makes it and again after HandleDestroyed; messages then go on to the
  // base class.
  if (controller_) {
    if (const std::optional<LRESULT> result =
            controller_->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *result;
    }
  }
  // Reached when the engine did not claim the message; the base class still gets it afterwards.
  if (message == WM_FONTCHANGE && controller_ && controller_->engine()) {
    controller_->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace tovi::host::win32
