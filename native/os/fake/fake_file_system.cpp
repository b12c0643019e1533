/*
 * Wraps the real file system so that tests can inject errors by path, replace the well-known
 * folders and declare paths to be links. Each call looks at its injected error first and then,
 * unless a substitute answers, passes on to the real one. Protected paths and debugger text are
 * collected under a mutex for later comparison.
 */
#include "tovi/os/fake/fake_file_system.h"

namespace tovi::os::fake {

namespace {

// Looks up the exact path. Success is zero, so callers can test the result directly and return it
// when it is an error.
template <typename Map>
WinError Injected(const Map& errors, const std::filesystem::path& path) {
  const auto found = errors.find(path);
  return found == errors.end() ? kErrorSuccess : found->second;
}

}  // namespace

std::vector<std::filesystem::path> FakeFileSystem::Protected() const {
  std::lock_guard lock(mutex_);
  return protected_;
}

std::string FakeFileSystem::Debugged() const {
  std::lock_guard lock(mutex_);
  return debugged_;
}

WinError FakeFileSystem::ExecutablePath(std::filesystem::path& out) {
  if (executablePathError != kErrorSuccess) return executablePathError;
  // Without a substitute path the real program path is returned.
  if (executablePath) {
    out = *executablePath;
    return kErrorSuccess;
  }
  return real_.ExecutablePath(out);
}

WinError FakeFileSystem::ProgramDataFolder(std::filesystem::path& out) {
  if (programDataError != kErrorSuccess) return programDataError;
  if (programData) {
    out = *programData;
    return kErrorSuccess;
  }
  return real_.ProgramDataFolder(out);
}

WinError FakeFileSystem::QueryAttributes(const std::filesystem::path& path, PathAttributes& out) {
  if (const WinError error = Injected(attributeErrors, path)) return error;
  // Answers without touching the disk, so the declared link may be a plain file or not exist at
  // all.
  if (linkPaths.contains(path)) {
    out = PathAttributes{false, true};
    return kErrorSuccess;
  }
  return real_.QueryAttributes(path, out);
}

WinError FakeFileSystem::ParseSecurityDescriptor(std::u16string_view sddl,
                                                 std::unique_ptr<SecurityDescriptor>& out) {
  if (parseError != kErrorSuccess) return parseError;
  return real_.ParseSecurityDescriptor(sddl, out);
}

WinError FakeFileSystem::ApplySecurity(const std::filesystem::path& path,
                                       const SecurityDescriptor& descriptor) {
  if (const WinError error = Injected(applyErrors, path)) return error;
  // The real call is optional, but if it is made and fails, the path is not recorded. The recorded
  // list therefore holds successes only, in the order of the calls.
  if (applyForReal) {
    if (const WinError error = real_.ApplySecurity(path, descriptor)) return error;
  }
  std::lock_guard lock(mutex_);
  protected_.push_back(path);
  return kErrorSuccess;
}

WinError FakeFileSystem::WriteProtectedFile(const std::filesystem::path& path,
                                            std::string_view bytes,
                                            const SecurityDescriptor& descriptor) {
  // An injected error returns before the real write, so a file already there keeps its content.
  if (const WinError error = Injected(writeErrors, path)) return error;
  return real_.WriteProtectedFile(path, bytes, descriptor);
}

WinError FakeFileSystem::AppendToFile(const std::filesystem::path& path, std::string_view bytes) {
  if (const WinError error = Injected(appendErrors, path)) return error;
  return real_.AppendToFile(path, bytes);
}

void FakeFileSystem::DebuggerOutput(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  debugged_.append(bytes);
}

}  // namespace tovi::os::fake
