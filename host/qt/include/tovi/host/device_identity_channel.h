// The "device_identity" channel's handler: "getWindowsDeviceId" answers the machine identity,
// every other method is not implemented. Answers at once, on the UI thread.
#pragma once

#include <memory>

#include "tovi/channel/method_call.h"
#include "tovi/channel/method_result.h"
#include "tovi/os/machine_identity.h"

namespace tovi::host {

void HandleDeviceIdentityCall(const channel::MethodCall& call,
                              std::unique_ptr<channel::MethodResult> result,
                              os::MachineIdentity& identity = os::SystemMachineIdentity());

}  // namespace tovi::host
