/*
 * Each path gives the result exactly one answer: not implemented for another method name, the
 * GUID's text when ReadMachineGuid yields one, and otherwise an error with a fixed code and
 * message.
 */
#include "tovi/host/device_identity_channel.h"

#include "tovi/host/device_identity.h"

namespace tovi::host {

void HandleDeviceIdentityCall(const channel::MethodCall& call,
                              std::unique_ptr<channel::MethodResult> result,
                              os::MachineIdentity& identity) {
  if (call.method != QLatin1String(kGetWindowsDeviceIdMethod)) {
    result->NotImplemented();
    return;
  }
  if (const auto guid = ReadMachineGuid(identity)) {
    result->Success(QString::fromStdString(*guid));
  } else {
    result->Error(kDeviceIdentityUnavailableCode, kDeviceIdentityUnavailableMessage);
  }
}

}  // namespace tovi::host
