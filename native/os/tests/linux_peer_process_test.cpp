// PeerProcess::RunsProgram on Linux against real child processes: the program file is looked
// up in the folder held since it was opened, a program changed by exec is seen at the next
// check, and what an earlier check found is taken over only while it is still the process
// checked.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovi/os/fake/child_program.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/program_file.h"

namespace tovi::os {
namespace {

using fake::WaitForProgram;

constexpr char kName[] = "tovi_vpn";
// Idles until its input has a line, then runs what its first argument names, if any.
constexpr char kIdleThenExec[] = R"(read line; [ -n "$0" ] && exec "$0" 30)";

// `program`, a shell, idles until its input has a line, then runs `then` if it names anything.
// `ids` as fake::ChildProgram takes them.
fake::ChildProgram IdleShell(const std::filesystem::path& program,
                             const std::filesystem::path& then, std::vector<pid_t> ids = {}) {
  return fake::ChildProgram({program.string(), "-c", kIdleThenExec, then.string()}, std::move(ids));
}

// True once the process has ended (its pidfd tells), within 5 s.
bool WaitUntilEnded(const PeerProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process.HasEnded()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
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
  fake::ChildProgram before = IdleShell(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(before.Id(), Trusted()));
  PeerProcess process;
  EXPECT_TRUE(Runs(before.Id(), program_, nullptr, process));

  // Another folder takes the path, with a program of the same name and path text.
  const std::filesystem::path moved = root_ / "moved";
  std::filesystem::rename(Folder(), moved);
  std::filesystem::create_directory(Folder());
  std::filesystem::copy_file("/bin/sh", Trusted());
  fake::ChildProgram newcomer = IdleShell(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(newcomer.Id(), Trusted()));
  EXPECT_FALSE(Runs(newcomer.Id(), program_, nullptr, process));
  // The program of the held folder, under the path the folder has now.
  EXPECT_TRUE(WaitForProgram(before.Id(), moved / kName));
  EXPECT_FALSE(Runs(before.Id(), program_, nullptr, process));
}

TEST_F(LinuxPeerProcessTest, AProgramChangedByExecIsSeenAtTheNextCheck) {
  fake::ChildProgram child = IdleShell(Trusted(), Other());
  ASSERT_TRUE(WaitForProgram(child.Id(), Trusted()));
  PeerProcess first;
  EXPECT_TRUE(Runs(child.Id(), program_, nullptr, first));
  PeerProcess second;
  EXPECT_TRUE(Runs(child.Id(), program_, &first, second));
  ASSERT_TRUE(child.Write("\n"));
  ASSERT_TRUE(WaitForProgram(child.Id(), Other()));
  // Checked again through the folder it took over, as the pipe checks a process it kept.
  bool runs = true;
  EXPECT_EQ(second.RunsProgram(program_, runs), kErrorSuccess);
  EXPECT_FALSE(runs);
  PeerProcess third;
  EXPECT_FALSE(Runs(child.Id(), program_, &second, third));
}

// Checked again through the folder it kept, a process that has ended is an error, whether it
// has been reaped or not, and also once the same program runs under its id.
TEST_F(LinuxPeerProcessTest, AProcessThatEndedIsAnErrorThroughTheFolderItKept) {
  enum class End { kUnreaped, kReaped, kIdTakenOver };
  for (const End end : {End::kUnreaped, End::kReaped, End::kIdTakenOver}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (end == End::kIdTakenOver && ::geteuid() != 0) continue;  // choosing an id needs root
    fake::ChildProgram child = IdleShell(Trusted(), "");
    ASSERT_TRUE(WaitForProgram(child.Id(), Trusted()));
    const pid_t id = child.Id();
    PeerProcess process;
    ASSERT_TRUE(Runs(id, program_, nullptr, process));
    std::optional<fake::ChildProgram> successor;
    if (end == End::kUnreaped) {
      ASSERT_EQ(::kill(id, SIGKILL), 0);
      ASSERT_TRUE(WaitUntilEnded(process));
    } else {
      child.End();
      if (end == End::kIdTakenOver) {
        successor.emplace(std::vector<std::string>{Trusted().string(), "-c", kIdleThenExec, ""},
                          std::vector<pid_t>{id});
        ASSERT_EQ(successor->Id(), id);
        ASSERT_TRUE(WaitForProgram(id, Trusted()));
      }
    }
    bool runs = true;
    EXPECT_NE(process.RunsProgram(program_, runs), kErrorSuccess);
    EXPECT_FALSE(runs);
  }
}

TEST_F(LinuxPeerProcessTest, TheIdOfAnEndedProcessTakenInAnotherPidNamespaceIsLookedAtAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a process id needs root";
  fake::ChildProgram ended = IdleShell(Trusted(), "");
  ASSERT_TRUE(WaitForProgram(ended.Id(), Trusted()));
  PeerProcess first;
  EXPECT_TRUE(Runs(ended.Id(), program_, nullptr, first));
  const pid_t id = ended.Id();
  ended.End();
  // The same program under the same id here, but the first process of a namespace of its own.
  fake::ChildProgram successor = IdleShell(Trusted(), "", {1, id});
  ASSERT_EQ(successor.Id(), id);
  ASSERT_TRUE(WaitForProgram(id, Trusted()));
  PeerProcess second;
  EXPECT_FALSE(Runs(id, program_, &first, second));
  PeerProcess third;
  EXPECT_FALSE(Runs(id, program_, nullptr, third));
}

}  // namespace
}  // namespace tovi::os
