/*
 * Completes the result once on each path before returning: with the machine GUID, an error, or not
 * implemented.
 */
#include "tovi/host/win32/device_identity_channel.h"

#include "tovi/host/device_identity.h"

namespace tovi::host::win32 {

void HandleDeviceIdentityCall(const engine::EngineMethodCall& call,
                              std::unique_ptr<engine::EngineMethodResult> result,
                              os::MachineIdentity& identity) {
  if (call.method != kGetWindowsDeviceIdMethod) {
    result->NotImplemented();
    return;
  }
  // An empty answer becomes an error, so the caller can tell it from an unknown method.
  if (const auto guid = ReadMachineGuid(identity)) {
    result->Success(*guid);
  } else {
    result->Error(kDeviceIdentityUnavailableCode, kDeviceIdentityUnavailableMessage);
  }
}

}  // namespace tovi::host::win32
