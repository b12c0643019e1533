#include "tovi/os/peer_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errno_map.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

constexpr std::size_t kImagePathBuffer = 32768;
// The kernel writes a /proc link's target into a buffer of PATH_MAX and fails a longer one.
constexpr std::size_t kProcLinkBuffer = PATH_MAX;

std::string ProcEntry(std::uint32_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A pid namespace as its link names it ("pid:[<inode>]"): every namespace is an inode of the
// one namespace file system, so the text tells the same as the file's device and inode, and
// reading a link costs less than following it (which makes the namespace's file each time).
// `link` is relative to `folder`, or absolute.
bool PidNamespaceName(int folder, const char* link, std::string& out) {
  char name[64];
  const ssize_t length = ::readlinkat(folder, link, name, sizeof name);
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
    if (!PidNamespaceName(AT_FDCWD, "/proc/self/ns/pid", name)) return std::nullopt;
    return name;
  }();
  if (!own) return PidNamespaceName(AT_FDCWD, "/proc/self/ns/pid", out);
  out = *own;
  return true;
}

// What a look at a process found. Past a path that differs, nothing more is read;
// `ownNamespace` may be known before the look.
struct Findings {
  bool pathMatches = false;
  bool sameFile = false;
  bool ownNamespace = false;
  bool Runs() const { return pathMatches && sameFile && ownNamespace; }
};

// The image path, read from the exe link `link` (relative to `folder`, or absolute).
WinError ReadImagePath(int folder, const char* link, const ProgramFile& program, Findings& out) {
  char image[kProcLinkBuffer];
  const ssize_t length = ::readlinkat(folder, link, image, sizeof image);
  if (length < 0) return linux_layer::WinErrorFromErrno(errno);
  if (static_cast<std::size_t>(length) >= sizeof image) return kErrorInsufficientBuffer;
  out.pathMatches =
      std::string_view(image, static_cast<std::size_t>(length)) == program.Path().native();
  return kErrorSuccess;
}

// The file the process runs and, unless `namespaceKnown`, its pid namespace, through its /proc
// folder.
WinError ReadFileAndNamespace(int procFolder, bool namespaceKnown, const ProgramFile& program,
                              Findings& out) {
  // Following the exe link leads to the file itself, whichever mount shows it.
  struct stat running {};
  struct stat trusted {};
  if (::fstatat(procFolder, "exe", &running, 0) != 0 || !program.Look(trusted)) {
    return linux_layer::WinErrorFromErrno(errno);
  }
  out.sameFile = SameFile(running, trusted);
  if (!namespaceKnown) {
    std::string theirs;
    std::string ours;
    if (!PidNamespaceName(procFolder, "ns/pid", theirs) || !OwnPidNamespace(ours)) {
      return linux_layer::WinErrorFromErrno(errno);
    }
    out.ownNamespace = theirs == ours;
  }
  return kErrorSuccess;
}

WinError ReadThroughFolder(int procFolder, bool namespaceKnown, const ProgramFile& program,
                           Findings& out) {
  out.ownNamespace = namespaceKnown;
  if (const WinError error = ReadImagePath(procFolder, "exe", program, out)) return error;
  if (!out.pathMatches) return kErrorSuccess;
  return ReadFileAndNamespace(procFolder, namespaceKnown, program, out);
}

// One zero wait on the pidfds; `ended[i]` true once the process of `pidfds[i]` has ended. A
// failed wait counts as living processes, as in HasEnded.
template <std::size_t N>
void LookForEnds(const int (&pidfds)[N], bool (&ended)[N]) {
  pollfd entries[N];
  for (std::size_t i = 0; i < N; ++i) entries[i] = {pidfds[i], POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(entries, N, 0);
  } while (ready < 0 && errno == EINTR);
  for (std::size_t i = 0; i < N; ++i) {
    ended[i] = ready > 0 && (entries[i].revents & POLLIN) != 0;
  }
}

}  // namespace

PeerProcess::PeerProcess(NativeHandle handle, std::uint32_t pid) : pidfd_(handle), pid_(pid) {}

// A pidfd stays bound to the one process it was opened on, so a reused process id can neither
// pass for the owner nor keep it alive.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      procFolder_(std::exchange(other.procFolder_, -1)),
      ownPidNamespace_(std::exchange(other.ownPidNamespace_, false)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    Close();
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    procFolder_ = std::exchange(other.procFolder_, -1);
    ownPidNamespace_ = std::exchange(other.ownPidNamespace_, false);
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
  if (procFolder_ >= 0) ::close(procFolder_);
  pidfd_ = -1;
  pid_ = 0;
  procFolder_ = -1;
  ownPidNamespace_ = false;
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
  // confirms that after its last read (HasEnded), one look for all of them.
  out = std::filesystem::path(std::string(buffer.get(), static_cast<std::size_t>(length)));
  return kErrorSuccess;
}

WinError PeerProcess::RunsProgram(const ProgramFile& program, bool& runs, PeerProcess* previous) {
  runs = false;
  if (pidfd_ < 0) return kErrorInvalidHandle;
  Findings found;
  // Through the folder of `previous`, which may be this process: it is, if both live after the
  // reads. Should it not be, or should a read fail, everything is looked up anew below.
  if (procFolder_ < 0 && previous != nullptr && previous != this && previous->pidfd_ >= 0 &&
      previous->procFolder_ >= 0 && previous->pid_ == pid_ &&
      ReadThroughFolder(previous->procFolder_, previous->ownPidNamespace_, program, found) ==
          kErrorSuccess) {
    bool ended[2] = {};
    LookForEnds({pidfd_, previous->pidfd_}, ended);
    if (ended[0]) return kErrorInvalidParameter;
    if (!ended[1]) {
      procFolder_ = std::exchange(previous->procFolder_, -1);
      ownPidNamespace_ = found.ownNamespace;
      runs = found.Runs();
      return kErrorSuccess;
    }
    found = {};
  }
  if (procFolder_ >= 0) {
    // Its own folder, which stays bound to it whatever takes its id later: reads through it fail
    // once it has ended (its exe link goes with its memory, before its pidfd tells the end), so
    // their success tells it lived as they were made.
    if (const WinError error = ReadThroughFolder(procFolder_, ownPidNamespace_, program, found)) {
      return error;
    }
    ownPidNamespace_ = found.ownNamespace;
    runs = found.Runs();
    return kErrorSuccess;
  }
  // The path first, so that another program is refused after one read; the folder is opened by
  // the id for the rest only then, and kept only if the pidfd's process lives after the reads.
  const std::string link = ProcEntry(pid_, "exe");
  if (const WinError error = ReadImagePath(AT_FDCWD, link.c_str(), program, found)) {
    return error;
  }
  if (!found.pathMatches) return kErrorSuccess;
  linux_layer::UniqueFd opened(
      ::open(ProcEntry(pid_, "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.Valid()) return linux_layer::WinErrorFromErrno(errno);
  if (const WinError error = ReadFileAndNamespace(opened.Get(), false, program, found)) {
    return error;
  }
  bool ended[1] = {};
  LookForEnds({pidfd_}, ended);
  if (ended[0]) return kErrorInvalidParameter;
  procFolder_ = opened.Release();
  ownPidNamespace_ = found.ownNamespace;
  runs = found.Runs();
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
