// The demo backend: serves the sample data on 127.0.0.1 until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "demo_data.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

// A handler may interrupt any code, so it only sets a volatile sig_atomic_t and leaves the
// shutdown to main's loop.
void RequestStop(int) {
  stop_requested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    // The bound check sends a trailing `--port` without a value to the usage branch, which exits
    // with 2.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  tovi::tools::FakeBackend backend(tovi::tools::FakeBackend::Certificate::trusted, port);
  tovi::tools::InstallDemo(backend);
  std::printf("fake backend listening on %s (CA %s)\n", backend.BaseUrl().c_str(),
              tovi::tools::FakeBackend::TestCaFile().c_str());
  // Piped output is fully buffered, so without this flush a reader would not see the address while
  // the process waits.
  std::fflush(stdout);
  while (!stop_requested) pause();
  return 0;
}
