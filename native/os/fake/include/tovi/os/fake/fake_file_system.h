// A file system for tests: passes through to a real one, but can move ProgramData, report any
// path as a link, fail any operation with any Windows error, and records what was protected and
// what went to the debugger output.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovi/os/file_system.h"

namespace tovi::os::fake {

class FakeFileSystem final : public FileSystem {
 public:
  explicit FakeFileSystem(FileSystem& real = SystemFileSystem()) : real_(real) {}

  // Scripting (set before use; not synchronised against concurrent calls).
  std::optional<std::filesystem::path> programData;
  WinError programDataError = kErrorSuccess;
  std::optional<std::filesystem::path> executablePath;
  WinError executablePathError = kErrorSuccess;
  WinError parseError = kErrorSuccess;
  std::set<std::filesystem::path> linkPaths;
  std::map<std::filesystem::path, WinError> attributeErrors;
  std::map<std::filesystem::path, WinError> applyErrors;
  std::map<std::filesystem::path, WinError> writeErrors;
  std::map<std::filesystem::path, WinError> appendErrors;
  // Apply security for real (needs root on Linux) or only record it.
  bool applyForReal = false;

  // Observations.
  std::vector<std::filesystem::path> Protected() const;
  std::string Debugged() const;

  WinError ExecutablePath(std::filesystem::path& out) override;
  WinError ProgramDataFolder(std::filesystem::path& out) override;
  WinError QueryAttributes(const std::filesystem::path& path, PathAttributes& out) override;
  WinError ParseSecurityDescriptor(std::u16string_view sddl,
                                   std::unique_ptr<SecurityDescriptor>& out) override;
  WinError ApplySecurity(const std::filesystem::path& path,
                         const SecurityDescriptor& descriptor) override;
  WinError WriteProtectedFile(const std::filesystem::path& path, std::string_view bytes,
                              const SecurityDescriptor& descriptor) override;
  WinError AppendToFile(const std::filesystem::path& path, std::string_view bytes) override;
  void DebuggerOutput(std::string_view bytes) override;

 private:
  FileSystem& real_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> protected_;
  std::string debugged_;
};

}  // namespace tovi::os::fake
