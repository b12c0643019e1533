// PeerProcess::RunsProgram on Linux against real child processes: the program file is looked
// up in the folder held since it was opened, a program changed by exec is seen at the next
// check, and what an earlier check found is taken over only while it is still the process
// checked.
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/program_file.h"

namespace tovi::os {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kName[] = "tovi_vpn";
// Idles until its input has a line, then runs what its first argument names, if any.
constexpr char kIdleThenExec[] = R"(read line; [ -n "$0" ] && exec "$0" 30)";

// A child running `program` as a shell that idles (kIdleThenExec, `then` as what it runs next).
// `ids`: the process ids it must get, innermost namespace first (root only); with two, it
// starts in a pid namespace of its own. Killed and reaped at the end.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::filesystem::path& then,
        std::vector<pid_t> ids = {}) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    std::string file = program.string();
    std::string dashC = "-c";
    std::string script = kIdleThenExec;
    std::string next = then.string();
    char* argv[] = {file.data(), dashC.data(), script.data(), next.data(), nullptr};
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
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { End(); }

  pid_t Id() const { return pid_; }
  void Go() { EXPECT_EQ(::write(input_, "\n", 1), 1); }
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

// True once the process runs `program` (its exec has happened).
bool WaitForProgram(pid_t pid, const std::filesystem::path& program) {
  const auto deadline = Steady::now() + 5s;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  while (Steady::now() < deadline) {
    std::error_code error;
    if (std::filesystem::read_symlink(link, error) == program) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The check of `pid`, opened anew as the pipe opens each client; the process is kept in `out`.
bool Runs(pid_t pid, const ProgramFile& program, PeerProcess* previous, PeerProcess& out) {
  EXPECT_EQ(out.Open(static_cast<std::uint32_t>(pid), PeerProcess::Access::kQueryLimited),
            kErrorSuccess);
  bool runs = false;
  EXPECT_EQ(out.RunsProgram(program, runs, previous), kErrorSuccess);
  return runs;
}

class LinuxPeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.Path());
    std::filesystem::create_directory(Folder());
    std::filesystem::copy_file("/bin/sh", Trusted());
    std::filesystem::copy_file("/bin/sleep", root_ / "other");
    ASSERT_EQ(program_.Open(Folder(), kName), kErrorSuccess);
  }

  std::filesystem::path Folder() const { return root_ / "program"; }
  std::filesystem::path Trusted() const { return Folder() / kName; }
  std::filesystem::path Other() const { return root_ / "other"; }

  fake::TempDir dir_;
  std::filesystem::path root_;
  ProgramFile program_;
};

TEST_F(LinuxPeerProcessTest, TheFileIsLookedUpInTheFolderHeldSinceItWasOpened) {
  Child before(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(before.Id(), Trusted()));
  PeerProcess process;
  EXPECT_TRUE(Runs(before.Id(), program_, nullptr, process));

  // Another folder takes the path, with a program of the same name and path text.
  const std::filesystem::path moved = root_ / "moved";
  std::filesystem::rename(Folder(), moved);
  std::filesystem::create_directory(Folder());
  std::filesystem::copy_file("/bin/sh", Trusted());
  Child newcomer(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(newcomer.Id(), Trusted()));
  EXPECT_FALSE(Runs(newcomer.Id(), program_, nullptr, process));
  // The program of the held folder, under the path the folder has now.
  EXPECT_TRUE(WaitForProgram(before.Id(), moved / kName));
  EXPECT_FALSE(Runs(before.Id(), program_, nullptr, process));
}

TEST_F(LinuxPeerProcessTest, AProgramChangedByExecIsSeenAtTheNextCheck) {
  Child child(Trusted(), Other());
  ASSERT_TRUE(WaitForProgram(child.Id(), Trusted()));
  PeerProcess first;
  EXPECT_TRUE(Runs(child.Id(), program_, nullptr, first));
  PeerProcess second;
  EXPECT_TRUE(Runs(child.Id(), program_, &first, second));
  child.Go();
  ASSERT_TRUE(WaitForProgram(child.Id(), Other()));
  PeerProcess third;
  EXPECT_FALSE(Runs(child.Id(), program_, &second, third));
}

TEST_F(LinuxPeerProcessTest, TheIdOfAnEndedProcessTakenInAnotherPidNamespaceIsLookedAtAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a process id needs root";
  Child ended(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(ended.Id(), Trusted()));
  PeerProcess first;
  EXPECT_TRUE(Runs(ended.Id(), program_, nullptr, first));
  const pid_t id = ended.Id();
  ended.End();
  // The same program under the same id here, but the first process of a namespace of its own.
  Child successor(Trusted(), "", {1, id});
  ASSERT_EQ(successor.Id(), id);
  ASSERT_TRUE(WaitForProgram(id, Trusted()));
  PeerProcess second;
  EXPECT_FALSE(Runs(id, program_, &first, second));
  PeerProcess third;
  EXPECT_FALSE(Runs(id, program_, nullptr, third));
}

}  // namespace
}  // namespace tovi::os
