/*
 * Tests the Linux side of the system layer: the mapping of errno values, the reading of security
 * descriptors as permission bits, and the splitting of command lines are checked as tables of
 * cases. File protection, process start and the program data folder are run for real, using
 * temporary folders, links and a shell child. Some tests change state of the whole process, namely
 * the umask and an environment variable, and put it back before they end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "linux/command_line.h"
#include "linux/errno_map.h"
#include "linux/sddl.h"
#include "tovi/os/fake/inheritable_descriptors.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/file_system.h"
#include "tovi/os/process.h"

namespace tovi::os::linux_layer {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The expected values are written as plain numbers so that a changed constant shows up here.
// Different errnos may share one: EACCES and EPERM both give 5, ESRCH and ENODEV both 1168.
TEST(ErrnoMapTest, MapsToTheNumbersTheLogicKeysOn) {
  const struct {
    int error;
    WinError win;
  } cases[] = {{0, 0},         {EEXIST, 5010},    {ENOENT, 2},   {ESRCH, 1168},
               {ENODEV, 1168}, {ETIMEDOUT, 1460}, {EACCES, 5},   {EPERM, 5},
               {EBUSY, 170},   {EAGAIN, 1237},    {ENXIO, 1167}, {EINVAL, 87},
               {EHOSTDOWN, 31}};
  for (const auto& c : cases) EXPECT_EQ(WinErrorFromErrno(c.error), c.win) << c.error;
}

// Full access for SY or BA gives the owner digit 7, and rights of IU, BU or WD go to group and
// others alike. In the first row FRFX for IU is read plus execute, 5, hence 0755 for a folder; a
// file drops the execute bits, hence 0644. In the third, FR for WD gives 4, hence 0744 and 0644.
TEST(SddlTest, ReadsOwnerAndAccessAsPermissionBits) {
  const struct {
    std::u16string_view sddl;
    WinError error;
    mode_t directory = 0;
    mode_t file = 0;
  } cases[] = {
      {u"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;IU)", 0, 0755, 0644},
      {u"O:SYD:P(A;OICI;FA;;;SY)", 0, 0700, 0600},
      {u"O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;WD)", 0, 0744, 0644},
      {u"O:SYD:PAI(A;OICI;GA;;;SY)(A;OICI;GRGX;;;BU)", 0, 0755, 0644},
      {u"", 87},
      {u"O:SY", 87},                          // no access list
      {u"O:IUD:(A;;FA;;;SY)", 1337},          // owner must be the system
      {u"O:SYD:(A;;FA;;;S-1-5-21-1)", 1337},  // unknown account
      {u"O:SYD:(D;;FA;;;IU)", 1336},          // deny entries
      {u"O:SYD:(A;;FZ;;;SY)", 1336},          // unknown right
      {u"O:SYD:(A;;FA;;SY)", 1336},           // too few fields
      {u"O:SYD:(A;;FA;;;SY", 87},             // unterminated
      {u"X:SY", 87},
  };
  for (const auto& c : cases) {
    PosixSecurity security;
    const std::string label(c.sddl.begin(), c.sddl.end());
    ASSERT_EQ(ParseSddl(c.sddl, security), c.error) << label;
    // Rows that expect an error state no modes, so there is nothing more to compare.
    if (c.error != 0) continue;
    // Both SY and BA as owner come out as user id 0.
    EXPECT_EQ(security.owner, 0u) << label;
    EXPECT_EQ(security.directoryMode, c.directory) << label;
    EXPECT_EQ(security.fileMode, c.file) << label;
  }
}

TEST(LinuxFileSystemTest, ApplySecurityNeverFollowsALink) {
  fake::TempDir temp;
  const auto target = temp.Path() / "target";
  const auto link = temp.Path() / "link";
  std::ofstream(target) << "x";
  // Starts at 0600 because the descriptor below would give a file 0644: had the call gone through
  // the link, the bits checked at the end would differ.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  PathAttributes attributes;
  ASSERT_EQ(SystemFileSystem().QueryAttributes(link, attributes), kErrorSuccess);
  EXPECT_TRUE(attributes.link);

  std::unique_ptr<SecurityDescriptor> descriptor;
  ASSERT_EQ(SystemFileSystem().ParseSecurityDescriptor(u"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FRFX;;;IU)",
                                                       descriptor),
            kErrorSuccess);
  EXPECT_NE(SystemFileSystem().ApplySecurity(link, *descriptor), kErrorSuccess);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(LinuxFileSystemTest, AProtectedFileIsANewFileWithExactlyItsBitsWhateverTheUmask) {
  fake::TempDir temp;
  const auto path = temp.Path() / "private.json";
  std::ofstream(path) << "old";
  // Wider than the descriptor allows, so a writer that kept the old file's mode would fail the
  // check for 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Opened while the old file was readable to all: it must never see the new bytes.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::unique_ptr<SecurityDescriptor> descriptor;
  ASSERT_EQ(
      SystemFileSystem().ParseSecurityDescriptor(u"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", descriptor),
      kErrorSuccess);

  // With an empty umask nothing is masked away, so the exact bits must come from the writer. The
  // umask belongs to the whole process and is restored before an assertion can leave the test.
  const mode_t previous = ::umask(0);
  const WinError written = SystemFileSystem().WriteProtectedFile(path, "secret", *descriptor);
  ::umask(previous);
  ASSERT_EQ(written, kErrorSuccess);
  struct stat info {};
  // lstat looks at the path itself, so a link left there would not pass as a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(ReadAll(path), "secret");
  char old[8] = {};
  // The reader still gets the 3 old bytes, which shows that the path now names another file;
  // overwriting in place would have shown it "secret".
  EXPECT_EQ(::read(reader, old, sizeof old), 3);
  EXPECT_STREQ(old, "old");
  ::close(reader);

  // A link in its place is replaced; what it pointed to stays as it was.
  const auto target = temp.Path() / "target";
  const auto link = temp.Path() / "link";
  std::ofstream(target) << "target";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(SystemFileSystem().WriteProtectedFile(link, "secret", *descriptor), kErrorSuccess);
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadAll(link), "secret");
  EXPECT_EQ(ReadAll(target), "target");

  EXPECT_NE(SystemFileSystem().WriteProtectedFile(temp.Path() / "no" / "such", "x", *descriptor),
            kErrorSuccess);
}

TEST(LinuxProcessTest, AChildHasOnlyTheStandardHandlesItIsGiven) {
  fake::TempDir temp;
  // What a starter may hand the service.
  fake::InheritableDescriptors inherited;
  ASSERT_TRUE(inherited.Ok());

  Processes& processes = SystemProcesses();
  std::unique_ptr<StandardHandle> output;
  std::unique_ptr<StandardHandle> input;
  // This file is both the child's output and, below, its error stream, so a complaint from the
  // shell or `ls` lands in the listing that the failure messages print.
  ASSERT_EQ(processes.CreateOutputFile(temp.Path() / "fds", output), kErrorSuccess);
  ASSERT_EQ(processes.OpenNullInput(input), kErrorSuccess);
  ProcessStart start;
  start.application = "/bin/sh";
  // The shell lists its own descriptors; "; true" keeps it from becoming `ls` itself.
  start.commandLine = R"(/bin/sh -c "ls -l /proc/$$/fd; true")";
  start.workingDirectory = temp.Path();
  start.input = input.get();
  start.output = output.get();
  start.error = output.get();
  std::unique_ptr<Process> child;
  ASSERT_EQ(processes.StartSuspended(start, child), kErrorSuccess);
  // The test's own handles are dropped while the child is still suspended, so the child must
  // already hold its own copies.
  output.reset();
  input.reset();
  ASSERT_EQ(child->Resume(), kErrorSuccess);
  // The listing is complete only once the child has ended.
  ASSERT_EQ(child->Wait(5000ms), WaitResult::kEnded);

  const std::string listing = ReadAll(temp.Path() / "fds");
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1 -> " + (temp.Path() / "fds").string()), std::string::npos) << listing;
  // Neither the inherited pipe nor the inherited device may appear among the child's descriptors.
  EXPECT_EQ(listing.find(inherited.PipeName()), std::string::npos) << listing;
  EXPECT_EQ(listing.find(fake::InheritableDescriptors::kDevice), std::string::npos) << listing;
}

TEST(LinuxFileSystemTest, ProgramDataCanBeMovedByTheEnvironment) {
  ::setenv("TOVI_PROGRAMDATA", "/tmp/elsewhere", 1);
  std::filesystem::path folder;
  EXPECT_EQ(SystemFileSystem().ProgramDataFolder(folder), kErrorSuccess);
  EXPECT_EQ(folder, "/tmp/elsewhere");
  ::unsetenv("TOVI_PROGRAMDATA");
  // Without the variable the folder falls back to /var/lib.
  EXPECT_EQ(SystemFileSystem().ProgramDataFolder(folder), kErrorSuccess);
  EXPECT_EQ(folder, "/var/lib");
}

TEST(CommandLineTest, SplitsAsWindowsProgramsReadTheirCommandLine) {
  using Arguments = std::vector<std::string>;
  // A backslash is literal unless it stands before a quote: a\b stays, \" gives a quote, and two
  // backslashes before a quote give one and let the quote open or close, so e\\"f g" becomes e\f
  // g. Inside quotes a doubled quote gives one quote. An empty pair of quotes is an empty
  // argument, while an empty line has no arguments.
  const struct {
    std::string_view line;
    Arguments arguments;
  } cases[] = {
      {R"("/opt/tovi connect/xray" run -config "/var/lib/x y/c.json")",
       {"/opt/tovi connect/xray", "run", "-config", "/var/lib/x y/c.json"}},
      {"  a\tb  ", {"a", "b"}},
      {R"(a\b "c\" d" e\\"f g")", {"a\\b", "c\" d", "e\\f g"}},
      {R"("" "say ""hi""")", {"", "say \"hi\""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments) << c.line;
}

}  // namespace
}  // namespace tovi::os::linux_layer
