// A stable identity of the machine. Windows: the registry value MachineGuid under HKLM
// SOFTWARE\Microsoft\Cryptography in the 64-bit view (a 32-bit and a 64-bit process see the same
// value). Linux: /etc/machine-id without its line end. Read again at every call.
#pragma once

#include <string>

#include "tovi/os/win_error.h"

namespace tovi::os {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  // The value's text up to its first NUL, read into a buffer of 256 bytes; a longer value fails
  // with kErrorMoreData.
  virtual WinError ReadMachineGuid(std::string& out) = 0;
};

// The machine's identity (process-wide, stateless).
MachineIdentity& SystemMachineIdentity();

}  // namespace tovi::os
