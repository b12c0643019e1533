// The machine identity the "device_identity" channel answers with, read afresh at every call.
#pragma once

#include <optional>
#include <string>

#include "tovi/os/machine_identity.h"

namespace tovi::host {

// The text, or nothing when the key or the value cannot be read (or does not fit).
std::optional<std::string> ReadMachineGuid(
    os::MachineIdentity& identity = os::SystemMachineIdentity());

}  // namespace tovi::host
