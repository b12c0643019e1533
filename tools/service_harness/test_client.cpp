/*
 * Runs a client program through the shell and returns its exit code and standard output. The
 * request travels in a temporary file whose path is the client's second argument, after the pipe
 * name; the output comes back through a pipe read to its end before the exit status is collected.
 * RunTestClient only picks the program's path and hands over to RunClient.
 */
#include "test_client.h"

#include <sys/types.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>

#include "tovi/common/runtime_folder.h"

namespace tovi::service::testing {

namespace {

#ifdef _WIN32
constexpr const char* kSuffix = ".exe";
#else
constexpr const char* kSuffix = "";
#endif

unsigned long ProcessId() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

std::string Quote(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

// Each variant changes one thing against kTrusted: kOtherName the file name in the same folder,
// kOtherFolder the folder with the same file name.
std::filesystem::path TestClientPath(ClientCopy copy) {
  const std::filesystem::path folder = ExecutableDirectory();
  switch (copy) {
    case ClientCopy::kTrusted:
      return folder / (std::string("tovi_vpn") + kSuffix);
    case ClientCopy::kOtherName:
      return folder / (std::string("tovi_vpn_other") + kSuffix);
    case ClientCopy::kOtherFolder:
      return folder / "elsewhere" / (std::string("tovi_vpn") + kSuffix);
  }
  return {};
}

ClientRun RunTestClient(ClientCopy copy, const std::string& pipeName, const std::string& request,
                        const std::vector<std::string>& mode) {
  return RunClient(TestClientPath(copy), pipeName, request, mode);
}

ClientRun RunClient(const std::filesystem::path& client, const std::string& pipeName,
                    const std::string& request, const std::vector<std::string>& mode) {
  static std::atomic<unsigned> counter{0};
  // The process id separates test programs running side by side, the atomic counter separates
  // calls within one.
  const std::filesystem::path requestFile =
      std::filesystem::temp_directory_path() /
      ("tovi-request-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".json");
  {
    // The inner scope closes the stream, so the request is flushed to disk before the client
    // starts. Binary mode keeps its line ends as given.
    std::ofstream out(requestFile, std::ios::binary);
    out << request;
  }
  std::string command =
      Quote(client.string()) + " " + Quote(pipeName) + " " + Quote(requestFile.string());
  // Mode words are appended unquoted, so a word with blanks reaches the client as several
  // arguments.
  for (const auto& word : mode) command += " " + word;
#ifdef _WIN32
  // cmd.exe drops the outer quotes of a quoted command line.
  command = "\"" + command + "\"";
  FILE* pipe = ::_popen(command.c_str(), "rb");
#else
  FILE* pipe = ::popen(command.c_str(), "r");
#endif
  ClientRun run;
  if (pipe == nullptr) return run;
  char buffer[65536];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
#ifdef _WIN32
  run.exitCode = ::_pclose(pipe);
#else
  const int status = ::pclose(pipe);
  // An exit with 3 yields 3; an end by signal has no exit code and yields -1, the same value as a
  // run that never started.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  // With an error code, remove does not throw, so a file that cannot be deleted does not cost the
  // caller the result.
  std::error_code ignored;
  std::filesystem::remove(requestFile, ignored);
  return run;
}

}  // namespace tovi::service::testing
