// Files and folders as the native programs need them: where the program and ProgramData are,
// what a path is, who may touch it, and appending shared by several writers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

struct PathAttributes {
  bool directory = false;
  // A symbolic link, junction or mount point (a reparse point on Windows).
  bool link = false;
};

// An owner and a protected access list, parsed once from SDDL and applied to many paths.
class SecurityDescriptor {
 public:
  virtual ~SecurityDescriptor() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Full path of the running program's file.
  virtual WinError ExecutablePath(std::filesystem::path& out) = 0;
  // The machine-wide application data folder (ProgramData on Windows).
  virtual WinError ProgramDataFolder(std::filesystem::path& out) = 0;
  // Attributes of the path itself, never of what a link points to. kErrorFileNotFound when it
  // does not exist.
  virtual WinError QueryAttributes(const std::filesystem::path& path, PathAttributes& out) = 0;
  // SDDL revision 1.
  virtual WinError ParseSecurityDescriptor(std::u16string_view sddl,
                                           std::unique_ptr<SecurityDescriptor>& out) = 0;
  // Sets owner and protected access list on the path as a file object; does not follow links.
  virtual WinError ApplySecurity(const std::filesystem::path& path,
                                 const SecurityDescriptor& descriptor) = 0;
  // Creates the file anew in place of one that is there (a link in its place goes, its target is
  // never written) with exactly the descriptor's owner and protected access list, whatever the
  // process's defaults for new files, then writes the bytes. A reader that opened the old file
  // keeps only the old one.
  virtual WinError WriteProtectedFile(const std::filesystem::path& path, std::string_view bytes,
                                      const SecurityDescriptor& descriptor) = 0;
  // Appends bytes to a file, creating it; other openers may read and write meanwhile.
  virtual WinError AppendToFile(const std::filesystem::path& path, std::string_view bytes) = 0;
  // The debugger output channel (standard error where there is no debugger channel).
  virtual void DebuggerOutput(std::string_view bytes) = 0;
};

// The machine's file system (process-wide, stateless).
FileSystem& SystemFileSystem();

}  // namespace tovi::os
