#include <windows.h>

#include <gtest/gtest.h>

#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/file_system.h"

namespace tovi::os {
namespace {

TEST(WindowsFileSystemTest, ProgramDataIsTheKnownFolder) {
  std::filesystem::path folder;
  ASSERT_EQ(SystemFileSystem().ProgramDataFolder(folder), kErrorSuccess);
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
}

TEST(WindowsFileSystemTest, AppendIsSharedWithOtherWriters) {
  fake::TempDir temp;
  const auto file = temp.Path() / "shared.log";
  HANDLE other = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SystemFileSystem().AppendToFile(file, "line\r\n"), kErrorSuccess);
  ::CloseHandle(other);
  EXPECT_EQ(std::filesystem::file_size(file), 6u);
}

}  // namespace
}  // namespace tovi::os
