/*
 * Stands in for starting programs: every run is recorded first, then answered from the front of
 * the script, or with the standing answer once the script is empty.
 */
#include "tovi/os/fake/fake_command_runner.h"

namespace tovi::os::fake {

WinError FakeCommandRunner::SystemFolder(std::filesystem::path& out) {
  if (systemFolderError != kErrorSuccess) return systemFolderError;
  out = systemFolder;
  return kErrorSuccess;
}

WinError FakeCommandRunner::Run(const std::filesystem::path& application,
                                std::u16string_view commandLine, std::chrono::milliseconds limit,
                                CommandOutcome& outcome) {
  runs.push_back({application, std::u16string(commandLine), limit});
  ScriptedRun next = otherwise;
  if (!script.empty()) {
    next = script.front();
    script.pop_front();
  }
  // A failed start leaves the caller's outcome untouched.
  if (next.startError != kErrorSuccess) return next.startError;
  outcome = next.outcome;
  return kErrorSuccess;
}

}  // namespace tovi::os::fake
