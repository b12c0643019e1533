/*
 * Reads the machine GUID, giving nullopt on any error; a successful read is returned unchecked.
 */
#include "tovi/host/device_identity.h"

namespace tovi::host {

std::optional<std::string> ReadMachineGuid(os::MachineIdentity& identity) {
  std::string value;
  if (identity.ReadMachineGuid(value) != os::kErrorSuccess) return std::nullopt;
  return value;
}

}  // namespace tovi::host
