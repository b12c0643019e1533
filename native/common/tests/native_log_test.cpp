/*
 * Runs the native log against a temporary folder, a clock that stands still and a file system that
 * can be told to fail. Each test writes through log_ and then compares the file's exact bytes, and
 * often the debugger copy, which carries neither stamp nor carriage return. Together they fix the
 * line format, the rotation limit, whole lines under concurrent writers, and that a failed write
 * never throws.
 */
#include "tovi/common/native_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tovi/common/runtime_folder.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns visible to the comparison. A file that cannot be opened reads
// as empty.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points ProgramData at the temporary folder before each test body runs. The log is built from the
// two fakes, so it has to stay declared after them.
class NativeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { fileSystem_.programData = temp_.Path(); }

  fs::path Folder() const { return temp_.Path() / "tovi-connect"; }
  fs::path LogPath() const { return Folder() / "runner_native.log"; }
  fs::path PreviousPath() const { return Folder() / "runner_native.log.previous"; }

  // Writes one byte to create or truncate the file, then stretches it to the wanted size, so no
  // test has to write that much text.
  void MakeLogOfSize(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(Folder());
    std::ofstream(path, std::ios::binary).put('x');
    fs::resize_file(path, size);
  }

  os::fake::TempDir temp_;
  os::fake::FakeFileSystem fileSystem_;
  os::fake::FakeClock clock_;
  NativeLog log_{fileSystem_, clock_};
};

TEST(NativeLogTimestampTest, PadsEveryField) {
  EXPECT_EQ(FormatLogTimestamp({2025, 3, 7, 9, 5, 3, 42}), "2025-03-07 09:05:03.042");
  EXPECT_EQ(FormatLogTimestamp({1, 1, 1, 0, 0, 0, 0}), "0001-01-01 00:00:00.000");
  EXPECT_EQ(FormatLogTimestamp({2026, 12, 31, 23, 59, 59, 999}), "2026-12-31 23:59:59.999");
}

TEST_F(NativeLogTest, AppendsStampedLinesWithCrLfAndCopiesToDebugger) {
  log_.Write("Service starting");
  clock_.SetLocalTime({2025, 3, 7, 9, 5, 4, 7});
  log_.Write("second");
  EXPECT_EQ(ReadAll(LogPath()),
            "2025-03-07 09:05:03.042 Service starting\r\n2025-03-07 09:05:04.007 second\r\n");
  EXPECT_EQ(fileSystem_.Debugged(), "Service starting\nsecond\n");
}

TEST_F(NativeLogTest, EmptyTextAndLineFeeds) {
  log_.Write("");
  // Inside the text each line feed becomes CR LF, and the line's own ending follows, so a trailing
  // line feed leaves a blank line.
  log_.Write("a\nb\n");
  EXPECT_EQ(ReadAll(LogPath()),
            "2025-03-07 09:05:03.042 \r\n2025-03-07 09:05:03.042 a\r\nb\r\n\r\n");
  // The debugger output gets the bytes unchanged.
  EXPECT_EQ(fileSystem_.Debugged(), "\na\nb\n\n");
}

TEST_F(NativeLogTest, RotatesOnlyPastTheLimit) {
  const std::string line = "2025-03-07 09:05:03.042 next\r\n";
  // Rotation looks at the size before the append, so a file exactly at the limit still takes one
  // more line and ends up above it.
  MakeLogOfSize(LogPath(), kNativeLogRotateBytes);
  log_.Write("next");
  EXPECT_EQ(fs::file_size(LogPath()), kNativeLogRotateBytes + line.size());
  EXPECT_FALSE(fs::exists(PreviousPath()));

  MakeLogOfSize(LogPath(), kNativeLogRotateBytes + 1);
  log_.Write("next");
  // The old size shows that the whole file was moved aside, not copied in part.
  EXPECT_EQ(fs::file_size(PreviousPath()), kNativeLogRotateBytes + 1);
  EXPECT_EQ(ReadAll(LogPath()), line);
}

TEST_F(NativeLogTest, SecondRotationReplacesPrevious) {
  MakeLogOfSize(LogPath(), kNativeLogRotateBytes + 1);
  log_.Write("first");
  MakeLogOfSize(LogPath(), kNativeLogRotateBytes + 2);
  log_.Write("second");
  // The sizes differ by one byte, which tells the second rotated file from the first.
  EXPECT_EQ(fs::file_size(PreviousPath()), kNativeLogRotateBytes + 2);
  EXPECT_EQ(ReadAll(LogPath()), "2025-03-07 09:05:03.042 second\r\n");
}

TEST_F(NativeLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  const std::string payload(200, 'p');
  {
    // Leaving this scope joins the threads, so all lines are written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing t while the threads run.
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          log_.Write("t" + std::to_string(t) + " n" + std::to_string(n) + " " + payload);
        }
      });
    }
  }
  const std::string content = ReadAll(LogPath());
  const std::regex shape("2025-03-07 09:05:03\\.042 t([0-9]) n([0-9]+) p{200}");
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int thread = std::stoi(match[1]);
    // Threads may take turns in any order, but the lines of one thread must keep theirs.
    EXPECT_EQ(std::stoi(match[2]), next[thread]++);
    ++lines;
    start = end + 2;
  }
  // 8 threads with 250 lines each make 2000; a lost line would show here, since the loop above
  // checks only lines that exist.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(NativeLogTest, UnreachableFolderLosesTheLineQuietly) {
  // ProgramData is a plain file: the folder cannot be made.
  const fs::path blocker = temp_.Path() / "blocker";
  std::ofstream(blocker).put('x');
  fileSystem_.programData = blocker;
  EXPECT_NO_THROW(log_.Write("lost"));
  EXPECT_EQ(fileSystem_.Debugged(), "lost\n");

  // The second way to fail: the folder lookup itself reports an error, where before the folder
  // could not be created.
  fileSystem_.programData.reset();
  fileSystem_.programDataError = os::kErrorPathNotFound;
  EXPECT_NO_THROW(log_.Write("lost too"));
  EXPECT_EQ(fileSystem_.Debugged(), "lost\nlost too\n");
}

TEST_F(NativeLogTest, FailedAppendIsSwallowed) {
  // The fake matches this path exactly and fails before it touches the disk, so no log file
  // appears.
  fileSystem_.appendErrors[LogPath()] = os::kErrorAccessDenied;
  EXPECT_NO_THROW(log_.Write("read-only"));
  EXPECT_FALSE(fs::exists(LogPath()));
  EXPECT_EQ(fileSystem_.Debugged(), "read-only\n");
}

}  // namespace
}  // namespace tovi
