// Linux test children for the client check: a program started as a child whose input is a pipe
// this side holds, under process ids of the test's choosing if it asks, killed and reaped at the
// end; and a wait for a process to run a given program.
#pragma once

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovi::os::fake {

class ChildProgram {
 public:
  // `arguments` begin with the program. `ids`: the process ids it must get, innermost pid
  // namespace first (root only); with more than one, it starts in a pid namespace of its own.
  explicit ChildProgram(std::vector<std::string> arguments, std::vector<pid_t> ids = {}) {
    int input[2];
    if (arguments.empty() || ::pipe2(input, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (!ids.empty()) {
      args.set_tid = reinterpret_cast<std::uintptr_t>(ids.data());
      args.set_tid_size = ids.size();
      if (ids.size() > 1) args.flags = CLONE_NEWPID;
    }
    // Only async-signal-safe calls in the child.
    pid_ = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { End(); }

  // -1 when it could not be started.
  pid_t Id() const { return pid_; }
  bool Write(std::string_view text) {
    return input_ >= 0 &&
           ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void End() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// True once process `pid` runs `program` (its exec has happened), within 5 s.
inline bool WaitForProgram(pid_t pid, const std::filesystem::path& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (std::filesystem::read_symlink(link, error) == program) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace tovi::os::fake
