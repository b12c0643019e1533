/*
 * Starts a program with fork and execv, feeds it optional input and waits for it up to a limit.
 * Two close-on-exec pipes link parent and child: one carries errno back when exec fails, the other
 * becomes the child's standard input. The parent keeps a fixed order: learn whether exec worked,
 * write the input, close it, wait, then reap the child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"
#include "inherited_descriptors.h"
#include "unique_fd.h"

namespace tovi::os::linux_layer {

// `outcome` is written only after exec has succeeded, so it must not be read when an error is
// returned.
WinError RunChildProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const std::string& input,
                         std::chrono::milliseconds limit, CommandOutcome& outcome) {
  int startPipe[2];
  int inputPipe[2];
  if (::pipe2(startPipe, O_CLOEXEC) != 0) return WinErrorFromErrno(errno);
  UniqueFd startRead(startPipe[0]), startWrite(startPipe[1]);
  if (::pipe2(inputPipe, O_CLOEXEC) != 0) return WinErrorFromErrno(errno);
  UniqueFd inputRead(inputPipe[0]), inputWrite(inputPipe[1]);

  // Built before fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to `path` and `copies`, which must stay unchanged until execv.
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> copies(arguments);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return WinErrorFromErrno(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Nothing of the service's is inherited.
    CloseOnExecFrom(STDERR_FILENO + 1);
    ::dup2(inputRead.Get(), STDIN_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    ::execv(path.c_str(), argv.data());
    // Saved at once, since a later call could overwrite errno.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(startWrite.Get(), &error, sizeof error);
    ::_exit(127);
  }
  // While the parent held its own write end, the read below would never see end of file after a
  // successful exec.
  startWrite.Reset();
  inputRead.Reset();

  // The pipe closes without data when exec succeeded.
  int startError = 0;
  ssize_t got;
  do {
    got = ::read(startRead.Get(), &startError, sizeof startError);
  } while (got < 0 && errno == EINTR);
  // A whole int arrived, so exec failed and the child is already exiting; it is reaped here.
  if (got == sizeof startError) {
    ::waitpid(pid, nullptr, 0);
    return WinErrorFromErrno(startError);
  }
  if (!input.empty()) {
    // A child that exits without reading must not raise SIGPIPE in the service: blocked for this
    // thread during the write, and a pending one is taken before the mask is restored.
    sigset_t pipeSignal, previous;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(inputWrite.Get(), input.data(), input.size());
    if (written < 0 && errno == EPIPE) {
      const timespec now{0, 0};
      ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // Gives the child end of file, also when there was no input.
  inputWrite.Reset();

  outcome = CommandOutcome{};
  // A pidfd becomes readable when the process ends, which lets poll wait with a time limit.
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  if (pidFd.Valid()) {
    pollfd waitFor{pidFd.Get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waitFor, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    outcome.timedOut = true;
    return kErrorSuccess;
  }
  int status = 0;
  // A child ended by a signal has no exit code, so exitCodeRead is not set for it.
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.exitCodeRead = true;
    outcome.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  return kErrorSuccess;
}

}  // namespace tovi::os::linux_layer
