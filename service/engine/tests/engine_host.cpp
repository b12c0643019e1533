// Plays the service for the tests that end it: starts the engine with the stand-in core found
// in <root>/program, prints the core's process id and waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine_sandbox.h"

int main(int argc, char** argv) {
  using namespace tovi::service;
  if (argc != 2) {
    std::fprintf(stderr, "usage: xray_engine_host <sandbox root>\n");
    return 2;
  }
  testing::EngineSandbox sandbox(argv[1], {});
  XrayEngine engine(sandbox.Environment());
  engine.SetInterfaceAlias(testing::kInterfaceAlias);
  if (!engine.Start(testing::kClientConfig, "", {})) {
    std::fprintf(stdout, "failed: %s\n", engine.LastError().c_str());
    return 1;
  }
  std::fprintf(stdout, "xray pid %u\n", engine.ProcessId());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
