// The pipe client's check of the process at the server end, over the machine's real pipe with a
// listener in this process (or, on Linux, in a child under another account).
#include "tovi/os/pipe_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/file_system.h"
#include "tovi/os/pipe_listener.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace tovi::os {
namespace {

constexpr std::u16string_view kDescriptor = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

std::filesystem::path ThisProgram() {
  std::filesystem::path program;
  EXPECT_EQ(SystemFileSystem().ExecutablePath(program), kErrorSuccess);
  return program;
}

// The same file under another name: another spelling on Windows, a link on Linux.
std::filesystem::path SameFileElsewhere(const std::filesystem::path& folder) {
#ifdef _WIN32
  (void)folder;
  std::wstring text = ThisProgram().native();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return std::towupper(c); });
  return std::filesystem::path(text);
#else
  const std::filesystem::path link = folder / "link";
  std::filesystem::create_symlink(ThisProgram(), link);
  return link;
#endif
}

class PipeClientServerCheckTest : public ::testing::Test {
 protected:
  PipeName Name() const {
#ifdef _WIN32
    return L"\\\\.\\pipe\\tovi-os-pipe-client-" + std::to_wstring(::GetCurrentProcessId());
#else
    return (dir.Path() / "pipe").string();
#endif
  }

  fake::TempDir dir;
};

TEST_F(PipeClientServerCheckTest, OnlyTheServersOwnProgramPasses) {
  PipeListener listener(Name());
  ASSERT_EQ(listener.Secure(kDescriptor), kErrorSuccess);
  ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
  const std::filesystem::path copy = dir.Path() / ThisProgram().filename();
  std::filesystem::copy_file(ThisProgram(), copy);

  struct Case {
    std::filesystem::path program;
    WinError expected;
  };
  const std::vector<Case> cases = {
      {ThisProgram(), kErrorSuccess},
      {SameFileElsewhere(dir.Path()), kErrorSuccess},
      {copy, kErrorAccessDenied},
      {dir.Path() / "missing", kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PipeConnection> connection;
    ASSERT_EQ(SystemPipeClient().Open(std::filesystem::path(Name()), connection), kErrorSuccess);
    EXPECT_EQ(connection->CheckServerProgram(c.program), c.expected) << c.program;
    connection.reset();
    listener.CloseInstance();
    ASSERT_EQ(listener.CreateInstance(4096), kErrorSuccess);
    // A Windows instance kept from the last client takes the next one only once it listens.
    const WinError listening = listener.BeginConnect();
    ASSERT_TRUE(listening == kErrorIoPending || listening == kErrorSuccess) << listening;
  }
}

#ifndef _WIN32
// A server under an account that is neither root nor this process's own is refused even when it
// runs the very program asked for.
TEST_F(PipeClientServerCheckTest, ServerUnderAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another account";
  constexpr uid_t kNobody = 65534;
  const std::filesystem::path folder = dir.Path() / "open";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  const std::string name = (folder / "pipe").string();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const bool listening =
        ::setresgid(kNobody, kNobody, kNobody) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0 && fd >= 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(fd, 4) == 0;
    const char state = listening ? 'y' : 'n';
    if (::write(ready[1], &state, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);

  std::unique_ptr<PipeConnection> connection;
  const WinError opened = SystemPipeClient().Open(name, connection);
  const WinError checked = opened == kErrorSuccess ? connection->CheckServerProgram(ThisProgram())
                                                   : kErrorInvalidParameter;
  connection.reset();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(state, 'y');
  ASSERT_EQ(opened, kErrorSuccess);
  EXPECT_EQ(checked, kErrorAccessDenied);
}
#endif

}  // namespace
}  // namespace tovi::os
