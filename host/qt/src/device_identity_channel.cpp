#include "tovi/host/device_identity_channel.h"

#include "tovi/host/device_identity.h"

namespace tovi::host {

namespace {

constexpr char kMethod[] = "getWindowsDeviceId";
constexpr char kUnavailableCode[] = "UNAVAILABLE";
constexpr char kUnavailableMessage[] = "Failed to get MachineGuid";

}  // namespace

void HandleDeviceIdentityCall(const channel::MethodCall& call,
                              std::unique_ptr<channel::MethodResult> result,
                              os::MachineIdentity& identity) {
  if (call.method != QLatin1String(kMethod)) {
    result->NotImplemented();
    return;
  }
  if (const auto guid = ReadMachineGuid(identity)) {
    result->Success(QString::fromStdString(*guid));
  } else {
    result->Error(kUnavailableCode, kUnavailableMessage);
  }
}

}  // namespace tovi::host
