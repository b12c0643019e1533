// The running process's arguments as the system splits its command line, program name first, in
// the system's own encoding: Windows splits the UTF-16 command line with CommandLineToArgvW (an
// unpaired surrogate stays as it is); Linux gives /proc/self/cmdline's bytes unchanged.
#pragma once

#include <string>
#include <vector>

#include "tovi/os/win_error.h"

namespace tovi::os {

#ifdef _WIN32
using NativeArgument = std::u16string;
#else
using NativeArgument = std::string;
#endif

class ProcessArguments {
 public:
  virtual ~ProcessArguments() = default;
  virtual WinError Split(std::vector<NativeArgument>& out) = 0;
};

// The running process's arguments (process-wide, stateless).
ProcessArguments& SystemProcessArguments();

}  // namespace tovi::os
