// A stand-in for curl in the tunnel probe's tests: it records its arguments, then answers as
// the test wrote for the URL's last path segment (the key) in TOVI_STAND_IN_CURL_DIR:
//   <key>.reply    line 1: "<exit code> <delay ms>"; line 2: standard output (no line end is
//                  added); the rest: standard error
//   <key>.<pid>.args  written here before the delay, one argument a line
// It starts no process of its own, so a kill of its pid ends all of it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* folder = std::getenv("TOVI_STAND_IN_CURL_DIR");
  if (folder == nullptr || argc < 2) return 98;
  const std::string url = argv[argc - 1];
  const std::string key = url.substr(url.rfind('/') + 1);
  const std::string base = std::string(folder) + "/" + key;
  {
    std::ofstream args(base + "." + std::to_string(::getpid()) + ".args");
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
  }
  std::ifstream reply(base + ".reply");
  int exitCode = 99;
  long long delayMs = 0;
  std::string first;
  std::string output;
  if (!std::getline(reply, first) || !(std::istringstream(first) >> exitCode >> delayMs) ||
      !std::getline(reply, output)) {
    std::fputs("stand-in curl: no reply for this URL\n", stderr);
    return 99;
  }
  const std::string error((std::istreambuf_iterator<char>(reply)),
                          std::istreambuf_iterator<char>());
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::fputs(output.c_str(), stdout);
  std::fputs(error.c_str(), stderr);
  return exitCode;
}
