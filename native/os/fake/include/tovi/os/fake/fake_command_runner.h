// A command runner for tests: each run answers the next scripted outcome (by default exit code 0)
// and is recorded.
#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tovi/os/command_runner.h"

namespace tovi::os::fake {

struct ScriptedRun {
  WinError startError = kErrorSuccess;
  CommandOutcome outcome{false, true, 0};
};

struct RecordedRun {
  std::filesystem::path application;
  std::u16string commandLine;
  std::chrono::milliseconds limit{0};
};

class FakeCommandRunner final : public CommandRunner {
 public:
  std::filesystem::path systemFolder = "C:\\Windows\\system32";
  WinError systemFolderError = kErrorSuccess;
  std::deque<ScriptedRun> script;
  // Answered once the script is used up.
  ScriptedRun otherwise;

  std::vector<RecordedRun> runs;

  WinError SystemFolder(std::filesystem::path& out) override;
  WinError Run(const std::filesystem::path& application, std::u16string_view commandLine,
               std::chrono::milliseconds limit, CommandOutcome& outcome) override;
};

}  // namespace tovi::os::fake
