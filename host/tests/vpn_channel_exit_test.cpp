// Program exit with calls still held by the "v2ray" bridge, in a child process (under valgrind
// when the build found it, which reports any touch of freed memory).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct ExitCase {
  const char* name;
  const char* mode;
  const char* output;
};

void PrintTo(const ExitCase& exit, std::ostream* out) {
  *out << exit.mode;
}

class VpnChannelExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(VpnChannelExitTest, EndsCleanly) {
  const std::string command =
      std::string(TOVI_EXIT_PROGRAM_RUNNER) + " " TOVI_EXIT_PROGRAM " " + GetParam().mode + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), child) != nullptr) output += buffer.data();
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  // valgrind's own lines start with "==".
  std::string answers;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? end : end - at + 1);
    if (line.rfind("==", 0) != 0) answers += line;
    at = end == std::string::npos ? output.size() : end + 1;
  }
  EXPECT_EQ(answers, GetParam().output) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Exits, VpnChannelExitTest,
    ::testing::Values(
        // The slow start is finished and answered, the queued calls cancelled.
        ExitCase{"WithWindow", "exit-with-window",
                 "isRunning success\nstart success\nstatus CANCELLED\ntunnelState CANCELLED\n"},
        // Nobody is left to answer to.
        ExitCase{"WithoutWindow", "exit-without-window", "isRunning success\n"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
