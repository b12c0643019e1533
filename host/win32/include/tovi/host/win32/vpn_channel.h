// The "v2ray" channel on the stand-in engine's messenger: one process-wide channel whose calls go
// to the bridge; the bridge's completions come back as a message posted to the main window.
#pragma once

#include <windows.h>

#include <memory>

#include "tovi/host/engine/engine_method_channel.h"
#include "tovi/host/vpn_service_bridge.h"

namespace tovi::host::win32 {

// Starts the bridge for the window (raises std::system_error when its thread cannot start),
// replaces any earlier bridge and channel, and creates the channel "v2ray" on the messenger.
// `send` takes the requests to the service (the service pipe when empty).
void RegisterVpnChannel(engine::EngineMessenger& messenger, HWND window,
                        VpnServiceBridge::Sender send = {});

// Removes the handler, stops the bridge (every pending call is answered before it returns) and
// deletes the channel.
void UnregisterVpnChannel();

void HandleVpnMethodCall(VpnServiceBridge& bridge, const engine::EngineMethodCall& call,
                         std::unique_ptr<engine::EngineMethodResult> result);

// True when the message is the completion message (answered if the bridge posted the record and
// has not yet delivered it, dropped otherwise).
bool DeliverVpnCompletion(UINT message, LPARAM lparam);

}  // namespace tovi::host::win32
