// The main window: the stand-in engine's view controller at the client size, the plug-ins, the
// "v2ray" and "device_identity" channels, the view as the window's content, shown on the
// engine's first frame. Going, it stops the bridge (every pending call answered) before the
// engine is released.
#pragma once

#include <memory>

#include "tovi/host/engine/engine_method_channel.h"
#include "tovi/host/engine/view_controller.h"
#include "tovi/host/vpn_service_bridge.h"
#include "tovi/host/win32/win32_window.h"

namespace tovi::host::win32 {

class HostWindow : public Win32Window {
 public:
  // `send` takes the bridge's requests to the service (the service pipe when empty).
  explicit HostWindow(const engine::EngineProject& project, VpnServiceBridge::Sender send = {},
                      WindowThemeSeams theme = {});
  ~HostWindow() override;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool HandleCreated() override;
  void HandleDestroyed() override;

 private:
  engine::EngineProject project_;
  VpnServiceBridge::Sender send_;
  std::unique_ptr<engine::ViewController> controller_;
  std::unique_ptr<engine::EngineMethodChannel> deviceIdentity_;
};

}  // namespace tovi::host::win32
