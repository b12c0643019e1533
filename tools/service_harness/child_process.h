// A program this process forked, followed by its id: whether it still runs, its exit code once
// it has ended, and its end (SIGTERM, then SIGKILL). Also the environment a child gets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovi::service::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Ends a child that still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child fork() gave the parent.
  void Adopt(pid_t pid);
  bool Running();
  // The exit code, -1 when it did not end in time, 128 + signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout);
  int Stop(std::chrono::milliseconds timeout);
  pid_t Id() const { return pid_; }
  // As Wait gave it; -1 while it runs.
  int ExitCode() const { return exitCode_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// This process's environment with these NAME=value entries put in place of those of the same
// name, and the names in `removed` left out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& removed = {});

}  // namespace tovi::service::testing
