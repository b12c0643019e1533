// The POSIX reading of a security descriptor in SDDL: its owner becomes the file owner and its
// access list becomes permission bits (owner class for LocalSystem and Administrators, group
// and other for interactive users, users and everyone).
#pragma once

#include <sys/types.h>

#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os::linux_layer {

struct PosixSecurity {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t directoryMode = 0;
  // Data files: the directory's bits less execute.
  mode_t fileMode = 0;
};

WinError ParseSddl(std::u16string_view sddl, PosixSecurity& out);

}  // namespace tovi::os::linux_layer
