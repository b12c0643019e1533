#include "tovi/os/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "errno_map.h"
#include "sddl.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::PosixSecurity;
using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

// Lets tests and scripted runs move the machine-wide data folder away from /var/lib.
constexpr const char* kProgramDataVariable = "TOVI_PROGRAMDATA";
constexpr const char* kProgramDataDefault = "/var/lib";
constexpr size_t kExecutablePathBuffer = 32768;

WinError LastError() {
  return WinErrorFromErrno(errno);
}

WinError WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return kErrorSuccess;
}

class PosixDescriptor final : public SecurityDescriptor {
 public:
  explicit PosixDescriptor(const PosixSecurity& security) : security_(security) {}
  const PosixSecurity& Security() const { return security_; }

 private:
  PosixSecurity security_;
};

class LinuxFileSystem final : public FileSystem {
 public:
  WinError ExecutablePath(std::filesystem::path& out) override {
    std::vector<char> buffer(kExecutablePathBuffer);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return LastError();
    if (length == 0 || static_cast<size_t>(length) >= buffer.size()) {
      return kErrorInsufficientBuffer;
    }
    out = std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(length)));
    return kErrorSuccess;
  }

  WinError ProgramDataFolder(std::filesystem::path& out) override {
    const char* value = std::getenv(kProgramDataVariable);
    out = (value != nullptr && *value != '\0') ? value : kProgramDataDefault;
    return kErrorSuccess;
  }

  WinError QueryAttributes(const std::filesystem::path& path, PathAttributes& out) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return LastError();
    out.link = S_ISLNK(info.st_mode);
    out.directory = S_ISDIR(info.st_mode);
    return kErrorSuccess;
  }

  WinError ParseSecurityDescriptor(std::u16string_view sddl,
                                   std::unique_ptr<SecurityDescriptor>& out) override {
    PosixSecurity security;
    if (const WinError error = linux_layer::ParseSddl(sddl, security)) return error;
    out = std::make_unique<PosixDescriptor>(security);
    return kErrorSuccess;
  }

  WinError ApplySecurity(const std::filesystem::path& path,
                         const SecurityDescriptor& descriptor) override {
    const auto* posix = dynamic_cast<const PosixDescriptor*>(&descriptor);
    if (posix == nullptr) return kErrorInvalidParameter;
    // Work on the opened object, never on the name again: a link swapped in meanwhile is
    // refused by O_NOFOLLOW instead of being followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return LastError();
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return LastError();
    const PosixSecurity& security = posix->Security();
    const mode_t mode = S_ISDIR(info.st_mode) ? security.directoryMode : security.fileMode;
    if (::fchown(fd.Get(), security.owner, security.group) != 0) return LastError();
    if (::fchmod(fd.Get(), mode) != 0) return LastError();
    return kErrorSuccess;
  }

  WinError WriteProtectedFile(const std::filesystem::path& path, std::string_view bytes,
                              const SecurityDescriptor& descriptor) override {
    const auto* posix = dynamic_cast<const PosixDescriptor*>(&descriptor);
    if (posix == nullptr) return kErrorInvalidParameter;
    // A new inode: whoever holds the old file open never sees the new bytes, and a link in
    // its place is removed rather than followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
    // No access at all until the bits below are set, whatever the umask.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.Valid()) return LastError();
    const PosixSecurity& security = posix->Security();
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return LastError();
    // Only root can give a file away; a process of another account keeps it as its own, which
    // then is the service's account.
    if ((info.st_uid != security.owner || info.st_gid != security.group) && ::geteuid() == 0 &&
        ::fchown(fd.Get(), security.owner, security.group) != 0) {
      return LastError();
    }
    if (::fchmod(fd.Get(), security.fileMode) != 0) return LastError();
    return WriteAll(fd.Get(), bytes);
  }

  WinError AppendToFile(const std::filesystem::path& path, std::string_view bytes) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) return LastError();
    return WriteAll(fd.Get(), bytes);
  }

  void DebuggerOutput(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static LinuxFileSystem fileSystem;
  return fileSystem;
}

}  // namespace tovi::os
