// The program file a peer process must run: a file name in a folder. Linux holds the folder
// open from when it is set, so that each look at the file finds its name anew in that very
// folder, even once another folder has taken the folder's path; Windows looks the full path up
// each time.
#pragma once

#include <filesystem>

#include "tovi/os/win_error.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tovi::os {

class ProgramFile {
 public:
  ProgramFile() = default;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  // `folder` is a full path. Linux opens it; should that fail, each look follows the full path
  // instead. The path is kept either way.
  WinError Open(const std::filesystem::path& folder, const std::filesystem::path& name);
  // The full path, as a process running the program reads its image path.
  const std::filesystem::path& Path() const { return path_; }
#ifndef _WIN32
  // The file the name leads to now, a link at it followed (as stat(2) follows it). False with
  // errno set.
  bool Look(struct stat& out) const;
#endif

 private:
  std::filesystem::path path_;
#ifndef _WIN32
  int folder_ = -1;
  std::filesystem::path name_;
#endif
};

}  // namespace tovi::os
