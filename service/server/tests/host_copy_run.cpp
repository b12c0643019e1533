/*
 * Sets up a program folder, starts the service from it and forks a child that becomes a copy of
 * this executable under the trusted client's path. The parent runs the callback meanwhile, waits
 * for the child, and only then stops the service, so the copy has it for its whole run.
 */
#include "host_copy_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "service_process.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service::testing {

namespace {

constexpr int kSkipped = 77;

}  // namespace

int RunHostCopyBesideService(char** argv, const char* variable, const std::string& value,
                             const std::function<void()>& meanwhile) {
  std::string why;
  if (!IsolateServicePipeFolder(why)) {
    std::printf("skipped: %s\n", why.c_str());
    return kSkipped;
  }
  os::fake::TempDir dir;
  ProgramFolder folder(dir.Path(), FakeNetworkServiceProgram());
  std::filesystem::copy_file("/proc/self/exe", folder.TrustedClient(),
                             std::filesystem::copy_options::overwrite_existing);
  ServiceProcessOptions options;
  options.program = folder.Service();
  options.programData = folder.ProgramData();
  options.environment = {"TOVI_STAND_IN_XRAY=tun=skip"};
  ServiceProcess service(std::move(options));
  if (!service.Start(why)) {
    std::printf("the service did not start: %s\n", why.c_str());
    return 1;
  }
  // Buffered text goes out before the child can print, which keeps the output in order.
  std::fflush(stdout);
  const std::string client = folder.TrustedClient().string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(variable, value.c_str(), 1);
    argv[0] = const_cast<char*>(client.c_str());
    ::execv(client.c_str(), argv);
    ::_exit(127);
  }
  if (child < 0) return 1;
  if (meanwhile) meanwhile();
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 1;
  const int stopped = service.Stop();
  if (stopped != 0) std::printf("the service ended with %d\n", stopped);
  // A copy that exits with 3 gives 3 if the service stopped with 0; a copy killed by a signal
  // gives 1.
  return WIFEXITED(status) && stopped == 0 ? WEXITSTATUS(status) : 1;
}

}  // namespace tovi::service::testing
