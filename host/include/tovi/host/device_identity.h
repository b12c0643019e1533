// The machine identity the "device_identity" channel answers with, read afresh at every call.
#pragma once

#include <optional>
#include <string>

#include "tovi/os/machine_identity.h"

namespace tovi::host {

// The channel's one method and its failure, the same on both hosts.
inline constexpr char kDeviceIdentityChannelName[] = "device_identity";
inline constexpr char kGetWindowsDeviceIdMethod[] = "getWindowsDeviceId";
inline constexpr char kDeviceIdentityUnavailableCode[] = "UNAVAILABLE";
inline constexpr char kDeviceIdentityUnavailableMessage[] = "Failed to get MachineGuid";

// The text, or nothing when the key or the value cannot be read (or does not fit).
std::optional<std::string> ReadMachineGuid(
    os::MachineIdentity& identity = os::SystemMachineIdentity());

}  // namespace tovi::host
