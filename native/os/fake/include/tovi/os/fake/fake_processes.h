// Processes for tests: real children of the real facility, but any step can fail with any
// Windows error, terminations can be swallowed (a child that outlives its termination), and
// every start is recorded.
#pragma once

#include <mutex>
#include <vector>

#include "tovi/os/process.h"

namespace tovi::os::fake {

class FakeProcesses final : public Processes {
 public:
  explicit FakeProcesses(Processes& real = SystemProcesses()) : real_(real) {}

  // Scripting (set before use).
  WinError outputFileError = kErrorSuccess;
  WinError nullInputError = kErrorSuccess;
  WinError jobError = kErrorSuccess;
  WinError startError = kErrorSuccess;
  WinError assignError = kErrorSuccess;
  WinError resumeError = kErrorSuccess;
  // Process terminations that report success but leave the child running; each counts one.
  int swallowedTerminations = 0;

  // Observations: every start asked for, failed ones included; their standard handles are
  // long closed.
  std::vector<ProcessStart> Started() const;

  WinError CreateOutputFile(const std::filesystem::path& path,
                            std::unique_ptr<StandardHandle>& out) override;
  WinError OpenNullInput(std::unique_ptr<StandardHandle>& out) override;
  WinError CreateKillOnCloseJob(std::unique_ptr<Job>& out) override;
  WinError StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) override;

  // For the processes it hands out.
  bool SwallowTermination();

 private:
  Processes& real_;
  mutable std::mutex mutex_;
  std::vector<ProcessStart> started_;
};

}  // namespace tovi::os::fake
