/*
 * Exercises the real Windows file system layer on temporary folders, apart from one query for the
 * program data folder. Files are prepared with plain Win32 or stream calls, changed through the
 * layer, and then read back by size, content or access list.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tovi/os/fake/file_security.h"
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
  // Held open during the append: sharing has to be granted by both sides, so an append that
  // refused other writers would fail here.
  HANDLE other = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SystemFileSystem().AppendToFile(file, "line\r\n"), kErrorSuccess);
  ::CloseHandle(other);
  // Four letters plus CR and LF make 6, so the bytes went in once and without newline translation.
  EXPECT_EQ(std::filesystem::file_size(file), 6u);
}

TEST(WindowsFileSystemTest, AProtectedFileIsNewWithOnlyItsOwnAccessList) {
  fake::TempDir temp;
  const auto path = temp.Path() / "private.json";
  std::ofstream(path, std::ios::binary) << "old";
  // A file made the ordinary way is readable by everyone, under Wine as on Windows.
  ASSERT_FALSE(fake::PrivateToTheService(path)) << fake::FileSecuritySddl(path);
  std::unique_ptr<SecurityDescriptor> descriptor;
  ASSERT_EQ(
      SystemFileSystem().ParseSecurityDescriptor(u"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", descriptor),
      kErrorSuccess);
  ASSERT_EQ(SystemFileSystem().WriteProtectedFile(path, "secret", *descriptor), kErrorSuccess);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  // Nothing inherited from the folder: LocalSystem and Administrators alone.
  EXPECT_TRUE(fake::PrivateToTheService(path)) << fake::FileSecuritySddl(path);
  // The parent folder "no" does not exist, and the write must report that instead of creating it.
  EXPECT_NE(SystemFileSystem().WriteProtectedFile(temp.Path() / "no" / "such", "x", *descriptor),
            kErrorSuccess);
}

}  // namespace
}  // namespace tovi::os
