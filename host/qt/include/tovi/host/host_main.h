// The host program: one host per user, the trust store from the data folder beside the host,
// the main window with the application in it, the event loop, and the close order.
#pragma once

#include <functional>

#include "tovi/host/vpn_service_bridge.h"
#include "tovi/host/window_geometry.h"

namespace tovi::host {

class HostWindow;

struct HostOptions {
  // The bridge's way to the service: the service pipe when empty.
  VpnServiceBridge::Sender send;
  // Called once the window is made, before the event loop runs.
  std::function<void(HostWindow&)> created;
};

// The process's exit code: 0 when another host runs (it was asked to raise its window) or when
// the window was closed; 1 when the trust bundle cannot be loaded or the start-up failed (its
// error is the native log's line).
int RunHost(int argc, char** argv, HostOptions options = {});

// Where the window opens, in logical pixels, on the primary screen's work area and scale.
PixelRect PrimaryScreenWindowGeometry();

}  // namespace tovi::host
