#include "tovi/os/command_runner.h"

#include <string>
#include <vector>

#include "child_process.h"

namespace tovi::os {

namespace {

// Where a root service finds the machine's administration tools.
constexpr const char* kSystemFolder = "/usr/sbin";

// Splits a command line the way Windows programs read theirs: blanks separate, double quotes
// group. The first word (the program) is dropped: the program is given on its own. The tools'
// arguments are ASCII; other text is refused rather than guessed at.
bool SplitArguments(std::u16string_view commandLine, std::vector<std::string>& words) {
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (const char16_t c : commandLine) {
    if (c >= 0x80 || c == 0) return false;
    if (c == u'"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(static_cast<char>(c));
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  if (!words.empty()) words.erase(words.begin());
  return true;
}

class LinuxCommandRunner final : public CommandRunner {
 public:
  WinError SystemFolder(std::filesystem::path& out) override {
    out = kSystemFolder;
    return kErrorSuccess;
  }

  WinError Run(const std::filesystem::path& application, std::u16string_view commandLine,
               std::chrono::milliseconds limit, CommandOutcome& outcome) override {
    std::vector<std::string> arguments;
    if (!SplitArguments(commandLine, arguments)) return kErrorInvalidParameter;
    return linux_layer::RunChildProcess(application, arguments, {}, limit, outcome);
  }
};

}  // namespace

CommandRunner& SystemCommandRunner() {
  static LinuxCommandRunner runner;
  return runner;
}

}  // namespace tovi::os
