/*
 * Looks up a program relative to a folder descriptor held by Open, so Look keeps reaching the same
 * folder even after that folder is renamed. While no folder is open, Look uses the joined path.
 */
#include "tovi/os/program_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"

namespace tovi::os {

ProgramFile::~ProgramFile() {
  if (folder_ >= 0) ::close(folder_);
}

WinError ProgramFile::Open(const std::filesystem::path& folder, const std::filesystem::path& name) {
  if (folder_ >= 0) ::close(folder_);
  path_ = folder / name;
  name_ = name;
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return folder_ >= 0 ? kErrorSuccess : linux_layer::WinErrorFromErrno(errno);
}

bool ProgramFile::Look(struct stat& out) const {
  if (folder_ < 0) return ::stat(path_.c_str(), &out) == 0;
  return ::fstatat(folder_, name_.c_str(), &out, 0) == 0;
}

}  // namespace tovi::os
