#include "service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "linux/unique_fd.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_pipe.h"

namespace tovi::service::testing {

namespace {

using namespace std::chrono_literals;
using os::linux_layer::UniqueFd;

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
              std::filesystem::perms::others_exec);
}

std::filesystem::path PipeFolder() {
  return std::filesystem::path(kServicePipeName).parent_path();
}

// The machine's folder that this process's namespace mounts over, held with a shared lock on
// the folder itself for the life of the process; -1 while none is held.
int& HeldFolder() {
  static int fd = -1;
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mount point lies on the machine's own /run, and removing it would take the mounts of
// every other namespace along: each process holds it, and the last one removes it.
bool HoldPipeFolder(std::string& why) {
  constexpr int kTries = 100;
  const std::filesystem::path folder = PipeFolder();
  for (int i = 0; i < kTries; ++i) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) continue;
    if (::flock(fd.Get(), LOCK_SH) != 0) {
      why = Errno("locking the pipe folder");
      return false;
    }
    // A process that ended may have removed it between the open and the lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.Get(), &held) == 0 && ::stat(folder.c_str(), &named) == 0 &&
        SameFile(held, named)) {
      HeldFolder() = fd.Release();
      return true;
    }
  }
  why = "the pipe folder kept vanishing";
  return false;
}

void ReleasePipeFolder() {
  // Each isolation of this process mounted one more.
  while (::umount2(PipeFolder().c_str(), MNT_DETACH) == 0) {
  }
  const int fd = HeldFolder();
  if (fd < 0) return;
  // Exclusive only when no other process holds it; emptied of its mounts here, so rmdir
  // leaves a folder a real service uses in place. Removed only while the name is still the
  // folder held: a process that isolated inside another's namespace holds that one's private
  // folder, and with the mounts gone its name leads to the machine's folder, which the other
  // processes hold and mount over.
  struct stat held {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
      ::stat(PipeFolder().c_str(), &named) == 0 && SameFile(held, named)) {
    ::rmdir(PipeFolder().c_str());
  }
  ::close(fd);
  HeldFolder() = -1;
}

}  // namespace

bool IsolateServicePipeFolder(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root for a private mount namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    why = Errno("unshare");
    return false;
  }
  // Mounts made here must not reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = Errno("making mounts private");
    return false;
  }
  const std::filesystem::path folder = PipeFolder();
  if (HeldFolder() < 0) {
    if (!HoldPipeFolder(why)) return false;
    std::atexit(ReleasePipeFolder);
  }
  if (::mount("tovi-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    why = Errno("mounting the pipe folder");
    return false;
  }
  return true;
}

std::filesystem::path FakeNetworkServiceProgram() {
  return TOVI_FAKE_NETWORK_SERVICE_PATH;
}
std::filesystem::path RealServiceProgram() {
  return TOVI_SERVICE_PATH;
}
std::filesystem::path StandInCoreProgram() {
  return TOVI_STAND_IN_CORE_PATH;
}
std::filesystem::path PipeTestClientProgram() {
  return TOVI_PIPE_TEST_CLIENT_PATH;
}

ProgramFolder::ProgramFolder(const std::filesystem::path& root,
                             const std::filesystem::path& serviceProgram)
    : folder_(root / "program"), data_(root / "data") {
  std::filesystem::create_directories(data_);
  CopyProgram(serviceProgram, Service());
  CopyProgram(StandInCoreProgram(), folder_ / "xray");
  CopyProgram(PipeTestClientProgram(), TrustedClient());
  CopyProgram(PipeTestClientProgram(), ClientOtherName());
  CopyProgram(PipeTestClientProgram(), ClientOtherFolder());
}

std::filesystem::path ProgramFolder::Service() const {
  return folder_ / "tovi_vpn_service";
}
std::filesystem::path ProgramFolder::TrustedClient() const {
  return folder_ / "tovi_vpn";
}
std::filesystem::path ProgramFolder::ClientOtherName() const {
  return folder_ / "tovi_vpn_other";
}
std::filesystem::path ProgramFolder::ClientOtherFolder() const {
  return folder_.parent_path() / "elsewhere" / "tovi_vpn";
}
std::filesystem::path ProgramFolder::RuntimeFile(const std::string& name) const {
  return data_ / "tovi-connect" / name;
}
std::string ProgramFolder::NativeLog() const {
  std::ifstream in(RuntimeFile(std::string(kNativeLogFileName)), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ServiceProcess::ServiceProcess(ServiceProcessOptions options) : options_(std::move(options)) {}

ServiceProcess::~ServiceProcess() {
  Stop();
  if (notifyFd_ >= 0) ::close(notifyFd_);
  if (!notifyPath_.empty()) ::unlink(notifyPath_.c_str());
}

bool ServiceProcess::Start(std::string& why, std::chrono::milliseconds wait) {
  notifyPath_ = options_.programData / ("notify-" + std::to_string(::getpid()));
  ::unlink(notifyPath_.c_str());
  UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!notify.Valid() || notifyPath_.native().size() >= sizeof address.sun_path) {
    why = "no notification socket";
    return false;
  }
  std::memcpy(address.sun_path, notifyPath_.c_str(), notifyPath_.native().size());
  if (::bind(notify.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = Errno("binding the notification socket");
    return false;
  }
  notifyFd_ = notify.Release();

  UniqueFd netns;
  if (!options_.networkNamespace.empty()) {
    const std::string path = "/run/netns/" + options_.networkNamespace;
    netns.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.Valid()) {
      why = Errno(("opening " + path).c_str());
      return false;
    }
  }

  std::vector<std::string> environment = options_.environment;
  environment.push_back("NOTIFY_SOCKET=" + notifyPath_.string());
  environment.push_back("TOVI_PROGRAMDATA=" + options_.programData.string());
  std::vector<std::string> texts = EnvironmentWith(environment);
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = options_.program.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = Errno("fork");
    return false;
  }
  if (pid == 0) {
    // The service blocks SIGTERM itself; the test may have blocked signals it must not inherit.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (netns.Valid() && ::setns(netns.Get(), CLONE_NEWNET) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  child_.Adopt(pid);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    Drain(10ms);
    for (const auto& text : notifications_) ready = ready || text.find("READY=1") == 0;
    struct stat info {};
    if (ready && ::stat(std::string(kServicePipeName).c_str(), &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
      return true;
    }
    if (!Running()) {
      why = "the service ended with " + std::to_string(child_.ExitCode()) + " before it was ready";
      return false;
    }
  }
  why = ready ? "the pipe did not appear" : "no readiness report";
  return false;
}

void ServiceProcess::Drain(std::chrono::milliseconds timeout) {
  if (notifyFd_ < 0) return;
  pollfd entry{notifyFd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(notifyFd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    notifications_.emplace_back(buffer, static_cast<std::size_t>(got));
  }
}

std::vector<std::string> ServiceProcess::Notifications() {
  Drain(0ms);
  return notifications_;
}

}  // namespace tovi::service::testing
