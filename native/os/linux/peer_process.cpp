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

// This process's pid namespace: a process never leaves its own (a new one applies to its
// children only), so it is looked up once.
bool OwnPidNamespace(struct stat& out) {
  static const std::optional<struct stat> own = []() -> std::optional<struct stat> {
    struct stat entry {};
    if (::stat("/proc/self/ns/pid", &entry) != 0) return std::nullopt;
    return entry;
  }
  ();
  if (!own) return ::stat("/proc/self/ns/pid", &out) == 0;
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
  struct stat theirNamespace {};
  struct stat ourNamespace {};
  // stat follows the exe link to the file itself, whichever mount shows it.
  if (::stat(ProcEntry(pid_, "exe").c_str(), &running) != 0 ||
      ::stat(program.c_str(), &trusted) != 0 ||
      ::stat(ProcEntry(pid_, "ns/pid").c_str(), &theirNamespace) != 0 ||
      !OwnPidNamespace(ourNamespace)) {
    return linux_layer::WinErrorFromErrno(errno);
  }
  // As for the path: what was read belongs to the process the pidfd holds only while it lives.
  if (HasEnded()) return kErrorInvalidParameter;
  runs = SameFile(running, trusted) && SameFile(theirNamespace, ourNamespace);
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
