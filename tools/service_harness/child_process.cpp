/*
 * Everything here rests on a non-blocking waitpid in Running(), the one place that reaps the child
 * and records its exit code. Wait polls Running() until a deadline, and Stop sends its signals
 * around calls to Wait. Adopt comes first: without a pid, Running() is false and the code stays
 * -1.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace tovi::service::testing {
namespace {

using namespace std::chrono_literals;

std::string NameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop(10s);
}

void ChildProcess::Adopt(pid_t pid) {
  pid_ = pid;
  exitCode_ = -1;
}

bool ChildProcess::Running() {
  // A recorded code means the child is reaped and its pid may be reused, so it is not waited for
  // again.
  if (pid_ <= 0 || exitCode_ >= 0) return false;
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == pid_) {
    // Exit code 3 stays 3; an end by SIGTERM (15) becomes 143.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return exitCode_;
}

int ChildProcess::Stop(std::chrono::milliseconds timeout) {
  if (!Running()) return exitCode_;
  ::kill(pid_, SIGTERM);
  // A child that needs SIGKILL makes Stop return -1, even though the Wait below can record 137 for
  // ExitCode().
  if (Wait(timeout) >= 0) return exitCode_;
  ::kill(pid_, SIGKILL);
  Wait(5s);
  return -1;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& removed) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = NameOf(text);
    // Names are compared whole up to '=', so an entry PATH=x replaces PATH but keeps PATHEXT.
    const bool replaced = std::any_of(entries.begin(), entries.end(),
                                      [&](const std::string& e) { return NameOf(e) == name; });
    const bool dropped = std::find(removed.begin(), removed.end(), name) != removed.end();
    if (!replaced && !dropped) merged.push_back(text);
  }
  merged.insert(merged.end(), entries.begin(), entries.end());
  return merged;
}

}  // namespace tovi::service::testing
