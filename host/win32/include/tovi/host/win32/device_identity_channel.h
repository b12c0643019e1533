// The "device_identity" channel's handler on the stand-in engine: "getWindowsDeviceId" answers
// the machine identity, every other method is not implemented. Answers at once, on the UI thread.
#pragma once

#include <memory>

#include "tovi/host/engine/engine_method_channel.h"
#include "tovi/os/machine_identity.h"

namespace tovi::host::win32 {

void HandleDeviceIdentityCall(const engine::EngineMethodCall& call,
                              std::unique_ptr<engine::EngineMethodResult> result,
                              os::MachineIdentity& identity = os::SystemMachineIdentity());

}  // namespace tovi::host::win32
