/*
 * Stores folder joined with name as the path and reports success without touching the disk.
 */
#include "tovi/os/program_file.h"

namespace tovi::os {

ProgramFile::~ProgramFile() = default;

WinError ProgramFile::Open(const std::filesystem::path& folder, const std::filesystem::path& name) {
  path_ = folder / name;
  return kErrorSuccess;
}

}  // namespace tovi::os
