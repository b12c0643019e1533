/*
 * Finds the program's folder and the product folder, and puts access rights on the latter and its
 * runtime files. SecureRuntimeDirectory parses the descriptors, then passes the folder and each
 * file to ProtectRuntimePath. Failures are thrown as exceptions, while WritePrivateRuntimeFile
 * hands error codes back to its caller.
 */
#include "tovi/common/runtime_folder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovi {

namespace {

constexpr std::string_view kProductFolder = "tovi-connect";

std::filesystem::path WithTrailingSeparator(std::filesystem::path folder) {
  const auto& text = folder.native();
  // Adds a separator only where none is present, so a folder never ends up with two; an empty path
  // becomes a lone separator.
  if (text.empty() || text.back() != std::filesystem::path::preferred_separator) {
    folder += std::filesystem::path::preferred_separator;
  }
  return folder;
}

}  // namespace

std::filesystem::path ExecutableDirectory(os::FileSystem& fileSystem) {
  std::filesystem::path program;
  if (fileSystem.ExecutablePath(program) != os::kErrorSuccess || program.empty()) {
    throw std::runtime_error("Cannot find executable directory");
  }
  return WithTrailingSeparator(program.parent_path());
}

std::filesystem::path NativeLogDirectory(os::FileSystem& fileSystem) {
  std::filesystem::path programData;
  if (fileSystem.ProgramDataFolder(programData) != os::kErrorSuccess || programData.empty()) {
    throw std::runtime_error("Cannot find ProgramData");
  }
  const std::filesystem::path folder = programData / kProductFolder;
  // An existing folder is no error; a failure to create one throws.
  std::filesystem::create_directories(folder);
  return WithTrailingSeparator(folder);
}

void ProtectRuntimePath(const os::SecurityDescriptor& descriptor, const std::filesystem::path& path,
                        os::FileSystem& fileSystem) {
  os::PathAttributes attributes;
  const os::WinError inspect = fileSystem.QueryAttributes(path, attributes);
  if (inspect == os::kErrorFileNotFound) return;
  if (inspect != os::kErrorSuccess) throw std::runtime_error("Cannot inspect VPN runtime path");
  // Tested before ApplySecurity, so a path reported as a link throws with no descriptor applied.
  if (attributes.link) throw std::runtime_error("VPN runtime path must not be a link");
  if (const os::WinError error = fileSystem.ApplySecurity(path, descriptor)) {
    throw std::runtime_error("Cannot protect VPN runtime path. Error=" + std::to_string(error));
  }
}

void SecureRuntimeDirectory(os::FileSystem& fileSystem) {
  const std::filesystem::path folder = NativeLogDirectory(fileSystem);
  std::unique_ptr<os::SecurityDescriptor> descriptor;
  std::unique_ptr<os::SecurityDescriptor> privateDescriptor;
  // Both descriptors are parsed before any path is touched, so a failure here leaves the present
  // rights unchanged.
  if (fileSystem.ParseSecurityDescriptor(kRuntimeSecurityDescriptor, descriptor) !=
          os::kErrorSuccess ||
      !descriptor ||
      fileSystem.ParseSecurityDescriptor(kPrivateRuntimeSecurityDescriptor, privateDescriptor) !=
          os::kErrorSuccess ||
      !privateDescriptor) {
    throw std::runtime_error("Cannot secure Windows VPN runtime directory");
  }
  // NativeLogDirectory ends its result with a separator, so there is always one to remove; the
  // folder itself is then named without it.
  auto bare = folder.native();
  bare.pop_back();
  ProtectRuntimePath(*descriptor, bare, fileSystem);
  for (const std::string_view name : kRuntimeFileNames) {
    // Of the six names only runner_native.log is missing from the private list, so it alone gets
    // the descriptor that interactive users can read.
    const bool isPrivate =
        std::find(kPrivateRuntimeFileNames.begin(), kPrivateRuntimeFileNames.end(), name) !=
        kPrivateRuntimeFileNames.end();
    ProtectRuntimePath(isPrivate ? *privateDescriptor : *descriptor, folder / name, fileSystem);
  }
}

os::WinError WritePrivateRuntimeFile(const std::filesystem::path& path, std::string_view bytes,
                                     os::FileSystem& fileSystem) {
  std::unique_ptr<os::SecurityDescriptor> descriptor;
  if (const os::WinError error =
          fileSystem.ParseSecurityDescriptor(kPrivateRuntimeSecurityDescriptor, descriptor)) {
    // Returned before the write, so an existing file keeps its content when the descriptor cannot
    // be parsed.
    return error;
  }
  return fileSystem.WriteProtectedFile(path, bytes, *descriptor);
}

}  // namespace tovi
