// The private pipe folder of a test process under other processes' ends. The machine's folder
// beneath every private one is shared: removing it takes each namespace's private folder along,
// with the service pipe in it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_process.h"
#include "tovi/common/service_pipe.h"

extern char** environ;

namespace tovi::service::testing {
namespace {

constexpr char kNestedTest[] = "PipeFolderIsolationChild.IsolatesAndEnds";

std::filesystem::path PipeFolder() {
  return std::filesystem::path(kServicePipeName).parent_path();
}

// Runs this program's test `name` in a child process; its exit code.
int RunChildTest(const std::string& name) {
  std::string filter = "--gtest_filter=" + name;
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run as a child (ctest leaves it out): a process that isolates its folder inside its parent's
// namespace, as the road program the connect benchmark starts does, and ends normally.
TEST(PipeFolderIsolationChild, IsolatesAndEnds) {
  std::string why;
  ASSERT_TRUE(IsolateServicePipeFolder(why)) << why;
}

TEST(PipeFolderIsolationTest, ANestedProcessThatEndsLeavesTheFolderItRanInside) {
  std::string why;
  if (!IsolateServicePipeFolder(why)) GTEST_SKIP() << why;
  const std::filesystem::path mine = PipeFolder() / "this-process";
  std::ofstream(mine) << "here";
  ASSERT_TRUE(std::filesystem::exists(mine));

  ASSERT_EQ(RunChildTest(kNestedTest), 0);
  ASSERT_EQ(RunChildTest(kNestedTest), 0);
  EXPECT_TRUE(std::filesystem::exists(mine))
      << "this process's private pipe folder was taken away by a child's end";
}

}  // namespace
}  // namespace tovi::service::testing
