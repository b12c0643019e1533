// Runs a system tool without a window and waits for it with a limit; a tool still running at the
// limit is terminated.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tovi/os/win_error.h"

namespace tovi::os {

struct CommandOutcome {
  bool timedOut = false;
  bool exitCodeRead = false;
  std::uint32_t exitCode = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The system folder of the machine's tools.
  virtual WinError SystemFolder(std::filesystem::path& out) = 0;
  // Starts `application` with the whole `commandLine` (program name first, Windows quoting),
  // inheriting no handles. Returns the start error; `outcome` describes a started run.
  virtual WinError Run(const std::filesystem::path& application, std::u16string_view commandLine,
                       std::chrono::milliseconds limit, CommandOutcome& outcome) = 0;
};

// The machine's command runner (process-wide).
CommandRunner& SystemCommandRunner();

}  // namespace tovi::os
