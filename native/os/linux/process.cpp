#include "tovi/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>

#include "command_line.h"
#include "errno_map.h"
#include "inherited_descriptors.h"
#include "unique_fd.h"

extern char** environ;

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

// How long closing a job waits for the killed group's leader to end, so that it can be reaped.
constexpr int kKilledExitWaitMs = 1000;
// Exit codes of a child that never reached its program.
constexpr int kExitNeverResumed = 126;
constexpr int kExitExecFailed = 127;
// A child killed by a signal nobody here sent reports it the way shells do.
constexpr std::uint32_t kSignalExitBase = 128;

WinError LastError() {
  return WinErrorFromErrno(errno);
}

// Through syscall(): this C library's header declares them without C linkage.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

class LinuxStandardHandle final : public StandardHandle {
 public:
  explicit LinuxStandardHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// What the process and its job share. The leader stays unreaped (a zombie after its end) while
// either holds it, so its pid, which is also its group's id, cannot be reused meanwhile.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (killed_) WaitForEnd(kKilledExitWaitMs);
    siginfo_t info{};
    // Reaps only a child that has ended; one still running is left to run on its own.
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  }

  pid_t Pid() const { return pid_; }

  // kStillActive while it runs; an error when the child cannot be asked (reaped elsewhere).
  WinError ExitCode(std::uint32_t& code) const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return LastError();
    }
    if (info.si_pid == 0) {
      code = kStillActive;
    } else if (info.si_code == CLD_EXITED) {
      code = static_cast<std::uint32_t>(info.si_status);
    } else {
      code = terminateCode_.value_or(kSignalExitBase + static_cast<std::uint32_t>(info.si_status));
    }
    return kErrorSuccess;
  }

  bool Ended() const {
    std::uint32_t code = 0;
    return ExitCode(code) == kErrorSuccess && code != kStillActive;
  }

  WinError KillOne(std::uint32_t exitCode) {
    if (!terminateCode_) terminateCode_ = exitCode;
    if (PidfdSendSignal(pidfd_.Get(), SIGKILL) != 0) return LastError();
    killed_ = true;
    return kErrorSuccess;
  }

  WinError KillGroup(std::uint32_t exitCode) {
    if (!terminateCode_) terminateCode_ = exitCode;
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return LastError();
    killed_ = true;
    return kErrorSuccess;
  }

  WaitResult WaitForEnd(int timeoutMs) const {
    pollfd entry{pidfd_.Get(), POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, timeoutMs);
      if (ready > 0) return WaitResult::kEnded;
      if (ready == 0) return WaitResult::kTimedOut;
      // A signal cut the wait short; waiting the whole time again errs on the long side.
      if (errno != EINTR) return WaitResult::kFailed;
    }
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<std::uint32_t> terminateCode_;
  bool killed_ = false;
};

class LinuxJob final : public Job {
 public:
  LinuxJob() = default;
  LinuxJob(const LinuxJob&) = delete;
  LinuxJob& operator=(const LinuxJob&) = delete;
  ~LinuxJob() override { Terminate(0); }

  void Add(std::shared_ptr<Child> child) { members_.push_back(std::move(child)); }

  WinError Terminate(std::uint32_t exitCode) override {
    WinError result = kErrorSuccess;
    for (const auto& member : members_) {
      if (const WinError error = member->KillGroup(exitCode)) result = error;
    }
    return result;
  }

 private:
  std::vector<std::shared_ptr<Child>> members_;
};

class LinuxProcess final : public Process {
 public:
  LinuxProcess(std::shared_ptr<Child> child, UniqueFd resume, UniqueFd execStatus)
      : child_(std::move(child)), resume_(std::move(resume)), execStatus_(std::move(execStatus)) {}

  std::uint32_t Id() const override { return static_cast<std::uint32_t>(child_->Pid()); }
  // The child has one thread, whose id is the process id.
  std::uint32_t ThreadId() const override { return Id(); }

  WinError AssignToJob(Job& job) override {
    auto* linuxJob = dynamic_cast<LinuxJob*>(&job);
    if (linuxJob == nullptr) return kErrorInvalidHandle;
    if (!resume_.Valid()) return kErrorAccessDenied;
    linuxJob->Add(child_);
    return kErrorSuccess;
  }

  WinError Resume() override {
    if (!resume_.Valid()) return kErrorSuccess;
    const char go = 1;
    ssize_t written;
    do {
      written = ::write(resume_.Get(), &go, 1);
    } while (written < 0 && errno == EINTR);
    const WinError writeError = written == 1 ? kErrorSuccess : LastError();
    resume_.Reset();
    if (writeError) return writeError;
    // The status pipe closes on a successful exec, or carries the exec's errno.
    int childErrno = 0;
    ssize_t got;
    do {
      got = ::read(execStatus_.Get(), &childErrno, sizeof(childErrno));
    } while (got < 0 && errno == EINTR);
    execStatus_.Reset();
    if (got == static_cast<ssize_t>(sizeof(childErrno))) return WinErrorFromErrno(childErrno);
    return kErrorSuccess;
  }

  WinError ExitCode(std::uint32_t& out) override { return child_->ExitCode(out); }

  WinError Terminate(std::uint32_t exitCode) override {
    // As on Windows, an ended process cannot be terminated.
    if (child_->Ended()) return kErrorAccessDenied;
    return child_->KillOne(exitCode);
  }

  WaitResult Wait(std::chrono::milliseconds timeout) override {
    return child_->WaitForEnd(static_cast<int>(timeout.count()));
  }

 private:
  std::shared_ptr<Child> child_;
  UniqueFd resume_;
  UniqueFd execStatus_;
};

int HandleFd(StandardHandle* handle) {
  auto* linuxHandle = dynamic_cast<LinuxStandardHandle*>(handle);
  return linuxHandle == nullptr ? -1 : linuxHandle->Fd();
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunChild(pid_t parent, const int (&standard)[3], int workingFolder, int resume,
                           int execStatus, int program, char* const* argv) {
  ::setpgid(0, 0);
  // The signal follows the death of the thread that forked; the service supervises from one
  // working thread that lives as long as the service.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kExitNeverResumed);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  for (int target = 0; target < 3; ++target) {
    const int fd = standard[target];
    if (fd < 0) continue;
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      ::_exit(kExitNeverResumed);
    }
  }
  // The program gets its three standard handles and nothing the service was started with.
  linux_layer::CloseOnExecFrom(STDERR_FILENO + 1);
  if (::fchdir(workingFolder) != 0) ::_exit(kExitNeverResumed);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(resume, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(kExitNeverResumed);
  ::execveat(program, "", argv, environ, AT_EMPTY_PATH);
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(execStatus, &error, sizeof(error));
  ::_exit(kExitExecFailed);
}

class LinuxProcesses final : public Processes {
 public:
  WinError CreateOutputFile(const std::filesystem::path& path,
                            std::unique_ptr<StandardHandle>& out) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) return LastError();
    out = std::make_unique<LinuxStandardHandle>(std::move(fd));
    return kErrorSuccess;
  }

  WinError OpenNullInput(std::unique_ptr<StandardHandle>& out) override {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return LastError();
    out = std::make_unique<LinuxStandardHandle>(std::move(fd));
    return kErrorSuccess;
  }

  WinError CreateKillOnCloseJob(std::unique_ptr<Job>& out) override {
    out = std::make_unique<LinuxJob>();
    return kErrorSuccess;
  }

  WinError StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) override {
    std::vector<std::string> arguments = linux_layer::SplitWindowsCommandLine(start.commandLine);
    if (arguments.empty()) return kErrorInvalidParameter;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Opened now so that a missing or unusable program fails the creation, as it does on
    // Windows, and the file that runs is the one checked.
    UniqueFd program(::open(start.application.c_str(), O_PATH | O_CLOEXEC));
    if (!program.Valid()) return LastError();
    struct stat info {};
    if (::fstat(program.Get(), &info) != 0) return LastError();
    if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return kErrorAccessDenied;
    UniqueFd folder(::open(start.workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) return LastError();

    int resumePipe[2];
    if (::pipe2(resumePipe, O_CLOEXEC) != 0) return LastError();
    UniqueFd resumeRead(resumePipe[0]);
    UniqueFd resumeWrite(resumePipe[1]);
    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return LastError();
    UniqueFd statusRead(statusPipe[0]);
    UniqueFd statusWrite(statusPipe[1]);

    const int standard[3] = {HandleFd(start.input), HandleFd(start.output), HandleFd(start.error)};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return LastError();
    if (pid == 0) {
      ::close(resumeWrite.Get());
      ::close(statusRead.Get());
      RunChild(parent, standard, folder.Get(), resumeRead.Get(), statusWrite.Get(), program.Get(),
               argv.data());
    }
    // Also here, so that the group exists before anyone can signal it.
    ::setpgid(pid, pid);
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd.Valid()) {
      const WinError error = LastError();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return error;
    }
    out = std::make_unique<LinuxProcess>(std::make_shared<Child>(pid, std::move(pidfd)),
                                         std::move(resumeWrite), std::move(statusRead));
    return kErrorSuccess;
  }
};

}  // namespace

Processes& SystemProcesses() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace tovi::os
