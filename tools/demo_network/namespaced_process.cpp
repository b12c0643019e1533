#include "namespaced_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "linux/unique_fd.h"

namespace tovi::demo {

namespace {

using os::linux_layer::UniqueFd;

}  // namespace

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
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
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
  child_.Adopt(pid);
  inputRead.Reset();
  // Small enough for the pipe's buffer: the write never waits for the program.
  if (!start.input.empty()) {
    [[maybe_unused]] const ssize_t written =
        ::write(inputWrite.Get(), start.input.data(), start.input.size());
  }
  return true;
}

ProcessUsage NamespacedProcess::Usage() const {
  ProcessUsage usage;
  if (child_.Id() <= 0) return usage;
  const std::string base = "/proc/" + std::to_string(child_.Id());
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
