// The test program's own file: the program a server run inside the test process runs, for the
// pipe client's check of its server.
#pragma once

#include <filesystem>

#include "tovi/os/file_system.h"

namespace tovi::host::testing {

inline std::filesystem::path ThisProgram() {
  std::filesystem::path program;
  os::SystemFileSystem().ExecutablePath(program);
  return program;
}

}  // namespace tovi::host::testing
