// The whole service program as a child process on Linux, the way systemd runs it: in the
// foreground, reporting readiness to a notification socket, stopped with SIGTERM. Tests of the
// complete program (and of its clients) use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace tovi::service::testing {

// Moves the calling process into a private mount namespace whose service pipe folder is an
// empty tmpfs, so that service programs of parallel tests do not meet, and nothing is left on
// the machine. Call it while the process has a single thread (SetUp of the first test is
// fine); false with the reason when it cannot (not root).
bool IsolateServicePipeFolder(std::string& why);

// The programs the harness copies, as built beside the tests.
std::filesystem::path FakeNetworkServiceProgram();
std::filesystem::path RealServiceProgram();
std::filesystem::path StandInCoreProgram();
std::filesystem::path PipeTestClientProgram();

// An installation folder as the service expects it: <root>/program holding the service program,
// the stand-in core as its proxy core and the pipe test client under the host program's name
// (plus a copy under another name and one in another folder, both to be refused), and
// <root>/data as the machine's ProgramData.
class ProgramFolder {
 public:
  ProgramFolder(const std::filesystem::path& root, const std::filesystem::path& serviceProgram);

  const std::filesystem::path& Folder() const { return folder_; }
  const std::filesystem::path& ProgramData() const { return data_; }
  std::filesystem::path Service() const;
  std::filesystem::path TrustedClient() const;
  std::filesystem::path ClientOtherName() const;
  std::filesystem::path ClientOtherFolder() const;
  std::filesystem::path RuntimeFile(const std::string& name) const;
  std::string NativeLog() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path data_;
};

struct ServiceProcessOptions {
  std::filesystem::path program;
  std::filesystem::path programData;
  // NAME=value entries added to (or replacing those of) the test's environment.
  std::vector<std::string> environment;
  // A network namespace made with `ip netns add`; empty for the test's own.
  std::string networkNamespace;
  std::vector<std::string> arguments;
};

// One run of the program. Start() waits for its readiness report and its pipe; the destructor
// stops a program that still runs (SIGTERM, then SIGKILL after the stop wait).
class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceProcessOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // False with the reason when it did not start, did not report ready or its pipe did not
  // appear within the wait.
  bool Start(std::string& why, std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The status texts it sent to the notification socket so far ("READY=1", "STOPPING=1").
  std::vector<std::string> Notifications();
  bool Running() { return child_.Running(); }
  // The exit code, -1 when it did not end in time, 128 + signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout) { return child_.Wait(timeout); }
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return child_.Stop(timeout);
  }
  pid_t Id() const { return child_.Id(); }

 private:
  void Drain(std::chrono::milliseconds timeout);

  ServiceProcessOptions options_;
  std::filesystem::path notifyPath_;
  int notifyFd_ = -1;
  ChildProcess child_;
  std::vector<std::string> notifications_;
};

}  // namespace tovi::service::testing
