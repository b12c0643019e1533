#include "namespaced_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux/unique_fd.h"

extern char** environ;

namespace tovi::demo {

namespace {

using os::linux_layer::UniqueFd;
using namespace std::chrono_literals;

std::string NameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& removed) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = NameOf(text);
    const bool replaced = std::any_of(entries.begin(), entries.end(),
                                      [&](const std::string& e) { return NameOf(e) == name; });
    const bool dropped = std::find(removed.begin(), removed.end(), name) != removed.end();
    if (!replaced && !dropped) merged.push_back(text);
  }
  merged.insert(merged.end(), entries.begin(), entries.end());
  return merged;
}

NamespacedProcess::~NamespacedProcess() {
  if (pid_ > 0 && exitCode_ < 0) Stop();
}

bool NamespacedProcess::Start(const ProcessStart& start, std::string& why) {
  UniqueFd netns;
  if (!start.networkNamespace.empty()) {
    const std::string path = "/run/netns/" + start.networkNamespace;
    netns.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.Valid()) {
      why = "opening " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  UniqueFd log(::open(start.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log.Valid()) {
    why = "opening " + start.log.string() + ": " + std::strerror(errno);
    return false;
  }
  int input[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  UniqueFd inputRead(input[0]);
  UniqueFd inputWrite(input[1]);
  std::vector<std::string> environment = start.environment;
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{start.program.string()};
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Only async-signal-safe calls between fork and exec.
  pid_ = ::fork();
  if (pid_ < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // The demo holds its signals for its own loop; the program must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Its own process group: a Ctrl-C at the terminal reaches the demo only, which ends it.
    ::setpgid(0, 0);
    if (netns.Valid() && ::setns(netns.Get(), CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(inputRead.Get(), STDIN_FILENO);
    ::dup2(log.Get(), STDOUT_FILENO);
    ::dup2(log.Get(), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  inputRead.Reset();
  // Small enough for the pipe's buffer: the write never waits for the program.
  if (!start.input.empty()) {
    [[maybe_unused]] const ssize_t written =
        ::write(inputWrite.Get(), start.input.data(), start.input.size());
  }
  exitCode_ = -1;
  return true;
}

bool NamespacedProcess::Running() {
  if (pid_ <= 0 || exitCode_ >= 0) return false;
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

int NamespacedProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return exitCode_;
}

int NamespacedProcess::Stop(std::chrono::milliseconds timeout) {
  if (!Running()) return exitCode_;
  ::kill(pid_, SIGTERM);
  if (Wait(timeout) >= 0) return exitCode_;
  ::kill(pid_, SIGKILL);
  Wait(5s);
  return -1;
}

ProcessUsage NamespacedProcess::Usage() const {
  ProcessUsage usage;
  if (pid_ <= 0) return usage;
  const std::string base = "/proc/" + std::to_string(pid_);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::atol(line.c_str() + 6);
  }
  // Fields 14 and 15 of stat (user and system time in clock ticks), after the name in brackets.
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return usage;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::atoll(field.c_str());
  }
  usage.cpu = std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  return usage;
}

}  // namespace tovi::demo
