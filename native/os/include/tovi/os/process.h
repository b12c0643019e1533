// Child processes as the service supervises them: created suspended with given standard handles
// and working folder, held in a job that kills what it holds when it is closed, then resumed,
// polled, waited for with a time-out and terminated.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tovi/os/win_error.h"

namespace tovi::os {

// The exit code a process reports while it still runs.
inline constexpr std::uint32_t kStillActive = 259;

// A file opened to become a child's standard input, output or error. Closing it after the
// child was created leaves the child's own copy open.
class StandardHandle {
 public:
  virtual ~StandardHandle() = default;
};

class Process;

// Holds processes; closing it (destroying the object) kills every process still in it.
class Job {
 public:
  virtual ~Job() = default;
  virtual WinError Terminate(std::uint32_t exitCode) = 0;
};

enum class WaitResult { kEnded, kTimedOut, kFailed };

// One child. Destroying the object closes the handles but does not end the child; a child
// that was never resumed does not run its program.
class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t Id() const = 0;
  virtual std::uint32_t ThreadId() const = 0;
  // Only while the child is still suspended.
  virtual WinError AssignToJob(Job& job) = 0;
  // Lets the suspended child run its program.
  virtual WinError Resume() = 0;
  // kStillActive while it runs.
  virtual WinError ExitCode(std::uint32_t& out) = 0;
  virtual WinError Terminate(std::uint32_t exitCode) = 0;
  virtual WaitResult Wait(std::chrono::milliseconds timeout) = 0;
};

struct ProcessStart {
  std::filesystem::path application;
  // The whole command line as one text, the program's own path first, quoted the Windows way.
  std::string commandLine;
  std::filesystem::path workingDirectory;
  StandardHandle* input = nullptr;
  StandardHandle* output = nullptr;
  StandardHandle* error = nullptr;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Write access, shared for reading and writing, always created anew, inheritable.
  virtual WinError CreateOutputFile(const std::filesystem::path& path,
                                    std::unique_ptr<StandardHandle>& out) = 0;
  // The null device for reading, inheritable.
  virtual WinError OpenNullInput(std::unique_ptr<StandardHandle>& out) = 0;
  // An unnamed job with only the kill-on-close limit.
  virtual WinError CreateKillOnCloseJob(std::unique_ptr<Job>& out) = 0;
  // Suspended and without a window, with the given standard handles, the caller's environment
  // and the given working folder. The child inherits those handles and nothing else of this
  // process (Windows: an explicit handle list; at least one standard handle must be given).
  virtual WinError StartSuspended(const ProcessStart& start, std::unique_ptr<Process>& out) = 0;
};

// The machine's processes (process-wide, stateless).
Processes& SystemProcesses();

}  // namespace tovi::os
