// A program of the demo started in one of its network namespaces, with exactly the environment
// given and its output appended to a log file; ended with SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace tovi::demo {

using service::testing::EnvironmentWith;

struct ProcessStart {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // NAME=value, the whole environment.
  std::vector<std::string> environment;
  // Made with `ip netns add`; empty for the demo's own.
  std::string networkNamespace;
  std::filesystem::path log;
  // Written to its standard input, which then ends.
  std::string input;
};

// What /proc says of a process: resident memory and the processor time it used so far.
struct ProcessUsage {
  long residentKb = 0;
  std::chrono::milliseconds cpu{0};
};

class NamespacedProcess {
 public:
  NamespacedProcess() = default;
  NamespacedProcess(const NamespacedProcess&) = delete;
  NamespacedProcess& operator=(const NamespacedProcess&) = delete;

  // False with the reason when it could not be started.
  bool Start(const ProcessStart& start, std::string& why);
  bool Running() { return child_.Running(); }
  // The exit code, -1 when it did not end in time, 128 + signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout) { return child_.Wait(timeout); }
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_.Stop(timeout);
  }
  pid_t Id() const { return child_.Id(); }
  ProcessUsage Usage() const;

 private:
  service::testing::ChildProcess child_;
};

}  // namespace tovi::demo
