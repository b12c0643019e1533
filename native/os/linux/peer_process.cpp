#include "tovi/os/peer_process.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "errno_map.h"

namespace tovi::os {

namespace {

constexpr std::size_t kImagePathBuffer = 32768;

std::string ProcEntry(std::uint32_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A pid namespace as its link names it ("pid:[<inode>]"): every namespace is an inode of the
// one namespace file system, so the text tells the same as the file's device and inode, and
// reading a link costs less than following it (which makes the namespace's file each time).
bool PidNamespaceName(const std::string& link, std::string& out) {
  char name[64];
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name);
  if (length < 0) return false;
  if (static_cast<std::size_t>(length) >= sizeof name) {
    errno = ENAMETOOLONG;
    return false;
  }
  out.assign(name, static_cast<std::size_t>(length));
  return true;
}

// This process's pid namespace: a process never leaves its own (a new one applies to its
// children only), so it is looked up once.
bool OwnPidNamespace(std::string& out) {
  static const std::optional<std::string> own = []() -> std::optional<std::string> {
    std::string name;
    if (!PidNamespaceName("/proc/self/ns/pid", name)) return std::nullopt;
    return name;
  }();
  if (!own) return PidNamespaceName("/proc/self/ns/pid", out);
  out = *own;
  return true;
}

}  // namespace

PeerProcess::PeerProcess(NativeHandle handle, std::uint32_t pid) : pidfd_(handle), pid_(pid) {}

// A pidfd stays bound to the one process it was opened on, so a reused process id can neither
// pass for the owner nor keep it alive.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), pid_(std::exchange(other.pid_, 0)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    Close();
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

PeerProcess::~PeerProcess() {
  Close();
}

WinError PeerProcess::Open(std::uint32_t pid, Access) {
  Close();
  if (pid == 0) return kErrorInvalidParameter;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return linux_layer::WinErrorFromErrno(errno);
  pidfd_ = static_cast<int>(fd);
  pid_ = pid;
  return kErrorSuccess;
}

bool PeerProcess::Valid() const {
  return pidfd_ >= 0;
}

void PeerProcess::Close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
}

WinError PeerProcess::ImagePath(std::filesystem::path& out) const {
  if (pidfd_ < 0) return kErrorInvalidHandle;
  // Not zeroed: only what readlink wrote is read.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kImagePathBuffer);
  const std::string link = ProcEntry(pid_, "exe");
  const ssize_t length = ::readlink(link.c_str(), buffer.get(), kImagePathBuffer);
  if (length < 0) return linux_layer::WinErrorFromErrno(errno);
  if (static_cast<std::size_t>(length) >= kImagePathBuffer) return kErrorInsufficientBuffer;
  // Read through the id, which names the pidfd's process only while that lives: the caller
  // confirms that after its last read (RunsProgramFile does), one look for all of them.
  out = std::filesystem::path(std::string(buffer.get(), static_cast<std::size_t>(length)));
  return kErrorSuccess;
}

WinError PeerProcess::RunsProgramFile(const std::filesystem::path& program, bool& runs) const {
  runs = false;
  if (pidfd_ < 0) return kErrorInvalidHandle;
  struct stat running {};
  struct stat trusted {};
  std::string theirNamespace;
  std::string ourNamespace;
  // stat follows the exe link to the file itself, whichever mount shows it.
  if (::stat(ProcEntry(pid_, "exe").c_str(), &running) != 0 ||
      ::stat(program.c_str(), &trusted) != 0 ||
      !PidNamespaceName(ProcEntry(pid_, "ns/pid"), theirNamespace) ||
      !OwnPidNamespace(ourNamespace)) {
    return linux_layer::WinErrorFromErrno(errno);
  }
  // As for the path: what was read belongs to the process the pidfd holds only while it lives.
  if (HasEnded()) return kErrorInvalidParameter;
  runs = SameFile(running, trusted) && theirNamespace == ourNamespace;
  return kErrorSuccess;
}

bool PeerProcess::HasEnded() const {
  if (pidfd_ < 0) return false;
  pollfd entry{pidfd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & POLLIN) != 0;
  }
}

}  // namespace tovi::os
