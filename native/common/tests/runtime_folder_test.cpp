/*
 * Checks how the runtime folder is found, created and protected. A fake file system supplies the
 * base folder, injects errors and links, and records which paths were protected, so order and
 * stopping point can be compared. The last tests use a real symbolic link and real permissions,
 * and skip or end early where the system cannot support them.
 */
#include "tovi/common/runtime_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/file_security.h"
#include "tovi/os/fake/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Turns a thrown message into a value to compare. The fixed text for the quiet case makes a
// missing exception show up as a mismatch.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

bool EndsWithSeparator(const fs::path& path) {
  return !path.native().empty() && path.native().back() == fs::path::preferred_separator;
}

void Touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary) << "x";
}

// Each test gets its own ProgramData folder. Folder() only names the runtime folder; a test that
// needs it on disk creates it.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { fileSystem_.programData = temp_.Path(); }
  fs::path Folder() const { return temp_.Path() / "tovi-connect"; }

  os::fake::TempDir temp_;
  os::fake::FakeFileSystem fileSystem_;
};

TEST_F(RuntimeFolderTest, ExecutableDirectoryIsTheProgramsFolderWithSeparator) {
  fs::path program;
  // The fake is not used yet: the real program path is the yardstick for the call without
  // arguments.
  ASSERT_EQ(os::SystemFileSystem().ExecutablePath(program), os::kErrorSuccess);
  const fs::path folder = ExecutableDirectory();
  EXPECT_TRUE(EndsWithSeparator(folder)) << folder;
  // Appending an empty name adds the trailing separator, and comparing native strings makes that
  // separator count.
  EXPECT_EQ(folder.native(), (program.parent_path() / "").native());

  fileSystem_.executablePath = temp_.Path() / "bin" / "tovi_vpn_service";
  EXPECT_EQ(ExecutableDirectory(fileSystem_), (temp_.Path() / "bin" / "").native());

  // The fake checks its error before its path, so the path set above does not get in the way.
  fileSystem_.executablePathError = os::kErrorInsufficientBuffer;
  EXPECT_EQ(ErrorOf([&] { ExecutableDirectory(fileSystem_); }), "Cannot find executable directory");
}

TEST_F(RuntimeFolderTest, NativeLogDirectoryCreatesTheFolderAndItsParents) {
  // Neither folder exists yet, so the whole chain has to be created.
  fileSystem_.programData = temp_.Path() / "a" / "b";
  const fs::path folder = NativeLogDirectory(fileSystem_);
  EXPECT_EQ(folder, (temp_.Path() / "a" / "b" / "tovi-connect" / "").native());
  EXPECT_TRUE(fs::is_directory(folder));
  // A second call meets the existing folder and must succeed with the same result.
  EXPECT_EQ(NativeLogDirectory(fileSystem_), folder);
}

TEST_F(RuntimeFolderTest, NativeLogDirectoryFailures) {
  fileSystem_.programDataError = os::kErrorPathNotFound;
  EXPECT_EQ(ErrorOf([&] { NativeLogDirectory(fileSystem_); }), "Cannot find ProgramData");

  // The error has to be cleared, or the fake would return it before it looks at the folder set
  // next.
  fileSystem_.programDataError = os::kErrorSuccess;
  fileSystem_.programData = temp_.Path() / "file";
  Touch(*fileSystem_.programData);
  // The inner handler inspects the error and throws it again, so that the outer macro can still
  // check its type.
  EXPECT_THROW(
      {
        try {
          NativeLogDirectory(fileSystem_);
        } catch (const fs::filesystem_error& error) {
          // The library's own error for the operation: it names the folder and the system error.
          EXPECT_EQ(error.path1(), *fileSystem_.programData / "tovi-connect");
          EXPECT_TRUE(error.code());
          throw;
        }
      },
      fs::filesystem_error);
}

// The files are created in another order than the expected one, so the result cannot come from the
// order of creation. Listed files that do not exist are passed over without an error.
TEST_F(RuntimeFolderTest, ProtectsTheFolderThenEachExistingFileInOrder) {
  fs::create_directories(Folder());
  Touch(Folder() / "runner_native.log");
  Touch(Folder() / "xray_config_runtime.json");
  Touch(Folder() / "xray_error.log");
  SecureRuntimeDirectory(fileSystem_);
  EXPECT_THAT(fileSystem_.Protected(),
              ElementsAre(Folder(), Folder() / "xray_config_runtime.json",
                          Folder() / "xray_error.log", Folder() / "runner_native.log"));
}

TEST_F(RuntimeFolderTest, ALinkStopsTheWalkAndLeavesLaterFilesAlone) {
  fs::create_directories(Folder());
  for (const auto name : kRuntimeFileNames) Touch(Folder() / name);
  // The file on disk is a plain one; the fake reports it as a link. The folder and the two files
  // ahead of it in the walk stay protected, as nothing is rolled back.
  fileSystem_.linkPaths.insert(Folder() / "xray_access.log");
  EXPECT_EQ(ErrorOf([&] { SecureRuntimeDirectory(fileSystem_); }),
            "VPN runtime path must not be a link");
  EXPECT_THAT(fileSystem_.Protected(), ElementsAre(Folder(), Folder() / "xray_config_runtime.json",
                                                   Folder() / "xray_runtime_error.log"));
}

// Gives each step its own failure: reading the security descriptor, inspecting a path and applying
// the protection. Each injected error is cleared again so that the next check meets only its own.
TEST_F(RuntimeFolderTest, FailureTexts) {
  fs::create_directories(Folder());
  const fs::path config = Folder() / "xray_config_runtime.json";
  Touch(config);

  fileSystem_.parseError = os::kErrorInvalidParameter;
  EXPECT_EQ(ErrorOf([&] { SecureRuntimeDirectory(fileSystem_); }),
            "Cannot secure Windows VPN runtime directory");
  fileSystem_.parseError = os::kErrorSuccess;

  fileSystem_.attributeErrors[config] = os::kErrorAccessDenied;
  EXPECT_EQ(ErrorOf([&] { SecureRuntimeDirectory(fileSystem_); }),
            "Cannot inspect VPN runtime path");
  fileSystem_.attributeErrors.clear();

  fileSystem_.applyErrors[config] = os::kErrorAccessDenied;
  // The number in the text is the system code, and access denied is 5.
  EXPECT_EQ(ErrorOf([&] { SecureRuntimeDirectory(fileSystem_); }),
            "Cannot protect VPN runtime path. Error=5");
}

#ifdef _WIN32
// Returns false when no usable link can be made, which the caller turns into a skipped test.
bool MakeFileLink(const fs::path& link, const fs::path& target) {
  // Wine makes a host symbolic link that it then reports as the target, not as a reparse point.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    return false;
  }
  // The flag lets accounts without administrator rights create links where developer mode is on.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}
#else
bool MakeFileLink(const fs::path& link, const fs::path& target) {
  // symlink takes the target first, the reverse of this function's parameters.
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
#endif

// The real file system recognises a real link without following it.
TEST_F(RuntimeFolderTest, RealLinkIsRefusedAndItsTargetUntouched) {
  fs::create_directories(Folder());
  const fs::path target = temp_.Path() / "elsewhere.log";
  Touch(target);
  if (!MakeFileLink(Folder() / "xray_error.log", target)) {
    GTEST_SKIP() << "this system cannot create symbolic links";
  }
  // This file comes after the link in the walk, so it shows whether the walk really stopped.
  Touch(Folder() / "runner_native.log");
  // Protection is only recorded, so the test needs no right to change owners; the link check still
  // asks the real file system.
  fileSystem_.applyForReal = false;
  EXPECT_EQ(ErrorOf([&] { SecureRuntimeDirectory(fileSystem_); }),
            "VPN runtime path must not be a link");
  for (const auto& path : fileSystem_.Protected()) {
    EXPECT_NE(path, Folder() / "xray_error.log");
    EXPECT_NE(path, Folder() / "runner_native.log");
  }
}

#ifndef _WIN32
// Needs root, because the test gives a file away and expects the call to take it back. All modes
// start out loose, so the strict ones at the end can only come from SecureRuntimeDirectory.
TEST_F(RuntimeFolderTest, RealProtectionIsRootOwnedWithReadOnlyOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(Folder());
  const fs::path log = Folder() / "runner_native.log";
  Touch(log);
  ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);

  // The proxy credential, the core's logs and the route record: for root alone, also when
  // found loose.
  for (const std::string_view name : kPrivateRuntimeFileNames) {
    Touch(Folder() / name);
    ASSERT_EQ(::chmod((Folder() / name).c_str(), 0666), 0);
  }

  fileSystem_.applyForReal = true;
  SecureRuntimeDirectory(fileSystem_);

  struct stat folderInfo {};
  struct stat logInfo {};
  ASSERT_EQ(::stat(Folder().c_str(), &folderInfo), 0);
  ASSERT_EQ(::stat(log.c_str(), &logInfo), 0);
  // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(folderInfo.st_mode & 07777, 0755u);
  // The native log stays readable for everyone, unlike the private files checked below with 0600.
  EXPECT_EQ(logInfo.st_mode & 07777, 0644u);
  EXPECT_EQ(logInfo.st_uid, 0u);
  EXPECT_EQ(logInfo.st_gid, 0u);
  for (const std::string_view name : kPrivateRuntimeFileNames) {
    struct stat info {};
    ASSERT_EQ(::stat((Folder() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(info.st_uid, 0u) << name;
  }
}
#else
TEST_F(RuntimeFolderTest, RealProtectionIsApplied) {
  fs::create_directories(Folder());
  Touch(Folder() / "runner_native.log");
  Touch(Folder() / "xray_config_runtime.json");
  fileSystem_.applyForReal = true;
  SecureRuntimeDirectory(fileSystem_);
  // The folder itself and the two files that exist.
  EXPECT_EQ(fileSystem_.Protected().size(), 3u);
  // Checked before the early return below because it holds under Wine as well.
  EXPECT_FALSE(os::fake::PrivateToTheService(Folder() / "runner_native.log"));
  // Wine reports an existing file's permission bits, which setting a descriptor leaves alone.
  if (os::fake::RunsUnderWine()) return;
  const fs::path config = Folder() / "xray_config_runtime.json";
  EXPECT_TRUE(os::fake::PrivateToTheService(config)) << os::fake::FileSecuritySddl(config);
}
#endif

}  // namespace
}  // namespace tovi
