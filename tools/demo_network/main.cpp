// tovi_demo: the demo of scripts/run, as root. Builds the demo network, starts the service and
// the host window in it, and takes everything down again when the window is closed or the demo
// is interrupted (Ctrl-C). With --headless the window opens on a virtual display of its own and
// a script drives it (sign in, connect, read a page through the tunnel, disconnect), writes
// screenshots and prints a report; the exit code says whether every step passed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_data.h"
#include "demo_network.h"
#include "demo_run.h"
#include "machine_state.h"
#include "virtual_display.h"
#include "window_driver.h"

namespace {

using namespace std::chrono_literals;
using tovi::demo::DemoNetwork;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The virtual display: room for the window's 550 by 932 and its centring.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
constexpr char kFolderTemplate[] = "/tmp/tovi-demo.XXXXXX";
constexpr char kNoDisplay[] =
    "run: no display. Run it from a graphical session (DISPLAY set; under Wayland, XWayland's "
    "DISPLAY), or pass --headless to run the demo on a virtual display, driven by a script.\n";
constexpr char kRemoteDisplay[] =
    "run: DISPLAY=%s is not a local X server: the window runs in the demo's network namespace, "
    "which reaches only the X server's socket file under /tmp/.X11-unix.\n";

std::atomic<bool> stopRequested{false};

struct Arguments {
  bool headless = false;
  std::filesystem::path output = "build/demo";
};

std::optional<Arguments> Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--headless") {
      arguments.headless = true;
    } else if (word == "--output" && i + 1 < argc) {
      arguments.output = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// ":0", ":0.0", "unix:0" or a socket path: reachable through the socket file.
bool LocalDisplay(const std::string& display) {
  return !display.empty() &&
         (display[0] == ':' || display[0] == '/' || display.rfind("unix:", 0) == 0);
}

void PrintBanner(const DemoNetwork& network, bool headless, const std::string& display) {
  std::cout << "tovi-connect demo: a network of its own, with no link to this machine's network\n"
            << network.Description();
  std::cout << "  window: " << (headless ? "virtual display " : "display ") << display << "\n";
  std::cout << "demo access codes:";
  for (const char* code : tovi::tools::kDemoAccessCodes) std::cout << " " << code;
  std::cout << "\n";
  if (headless) {
    std::cout << "a script drives the window now; Ctrl-C stops it and takes everything down\n";
  } else {
    std::cout
        << "sign in: menu (top left) > Log In, a demo code, Log In With Key; then press the "
           "power button.\nclose the window or press Ctrl-C to stop: everything the demo made "
           "goes with it\n";
  }
  std::cout << std::flush;
}

int RunHeadless(DemoNetwork& network, tovi::demo::WindowDriver& window) {
  tovi::demo::DemoRun run(network, window);
  using Detail = std::string;
  run.Step("window shown", [&](Detail& d) { return run.ShowWindow(d); });
  run.Step("sign in on the sign-in page",
           [&](Detail& d) { return run.SignInThroughPage(tovi::tools::kDemoAccessCodes[0], d); });
  run.Step("connect", [&](Detail& d) { return run.Connect(d); });
  run.Step("connection clock ticks", [&](Detail& d) { return run.ClockTicks(d); });
  run.Step("page through the tunnel", [&](Detail& d) { return run.ReadThroughTunnel(d); });
  run.Step("disconnect", [&](Detail& d) { return run.Disconnect(d); });
  std::cout << run.Report() << std::flush;
  return run.Failed() ? kExitFailed : 0;
}

void RunInteractive(DemoNetwork& network) {
  std::string why;
  if (!network.StartHost(why)) {
    std::cerr << "run: the host did not start: " << why << "\n";
    return;
  }
  while (!stopRequested && network.Host().Running()) std::this_thread::sleep_for(100ms);
  std::cout << (stopRequested ? "stopping\n" : "the window was closed; stopping\n") << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = Parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s [--headless] [--output <folder>]\n", argv[0]);
    return kExitUsage;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run: the demo makes network namespaces and needs root\n");
    return kExitUsage;
  }
  const char* given = std::getenv("DISPLAY");
  const std::string userDisplay = given ? given : "";
  if (!arguments->headless && userDisplay.empty()) {
    std::fputs(kNoDisplay, stderr);
    return kExitUsage;
  }
  if (!arguments->headless && !LocalDisplay(userDisplay)) {
    std::fprintf(stderr, kRemoteDisplay, userDisplay.c_str());
    return kExitUsage;
  }

  const tovi::demo::MachineState before = tovi::demo::MachineState::Read();
  std::string why;
  if (!DemoNetwork::IsolateMounts(why)) {
    std::cerr << "run: " << why << "\n";
    return kExitFailed;
  }
  char folderName[sizeof kFolderTemplate];
  std::memcpy(folderName, kFolderTemplate, sizeof kFolderTemplate);
  const std::filesystem::path folder = ::mkdtemp(folderName) ? folderName : "";
  std::error_code ignored;
  // Each run's own screenshots and logs: those of an earlier run go.
  std::filesystem::create_directories(arguments->output, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(arguments->output, ignored)) {
    if (entry.path().extension() == ".png") std::filesystem::remove(entry.path(), ignored);
  }

  int exitCode = kExitFailed;
  std::vector<std::string> namespaces;
  // Held until the check at the end, so that the links name no namespace made after ours went.
  std::vector<tovi::netns::NamespaceIdentity> namespaceIdentities;
  std::vector<std::string> namespaceLinks;
  {
    std::unique_ptr<tovi::tools::VirtualDisplay> display;
    tovi::demo::DemoOptions options;
    options.folder = folder;
    options.display = userDisplay;
    if (const char* xauthority = std::getenv("XAUTHORITY")) options.xauthority = xauthority;
    if (arguments->headless) {
      display = std::make_unique<tovi::tools::VirtualDisplay>(kScreenWidth, kScreenHeight);
      if (!display->Started()) {
        std::cerr << "run: Xvfb did not start (scripts/setup installs it)\n";
      }
      options.display = display->Name();
      options.headless = true;
      options.fontConfig = tovi::tools::VirtualDisplay::PinFonts(folder.string());
      options.geometryFile = folder / "window.json";
    }
    // Ctrl-C and the like are taken by one thread of the demo's, before any other thread exists:
    // the demo then takes everything down in order.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&handled, number);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::thread waiter([&handled] {
      int number = 0;
      sigwait(&handled, &number);
      if (number != SIGUSR1) stopRequested = true;
    });
    auto network = std::make_unique<DemoNetwork>(options);
    if (!network->Ok()) {
      std::cerr << "run: " << network->Why() << "\n";
    } else if (!display || display->Started()) {
      namespaces = {network->Internet().Client().Name(), network->Internet().Internet().Name()};
      for (const std::string& name : namespaces) {
        namespaceLinks.push_back(namespaceIdentities.emplace_back(name).Link());
      }
      PrintBanner(*network, arguments->headless, options.display);
      if (arguments->headless) {
        tovi::demo::WindowDriver window(*display, options.geometryFile, arguments->output);
        window.SetAbandoned([] { return stopRequested.load(); });
        exitCode = RunHeadless(*network, window);
      } else {
        RunInteractive(*network);
        exitCode = 0;
      }
      std::cout << "screenshots and logs: " << arguments->output.string() << "\n";
    }
    network->KeepLogs(arguments->output);
    network.reset();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
  }

  // What is left: nothing of the demo's, the machine's network and resolver as they were.
  std::vector<std::string> left = before.DifferencesTo(tovi::demo::MachineState::Read());
  const std::string listed = tovi::netns::ShellOutput("ip netns list");
  for (const std::string& name : namespaces) {
    if (listed.find(name) != std::string::npos) left.push_back("namespace " + name);
  }
  for (const std::string& process : tovi::demo::DemoProcesses(folder.string(), namespaceLinks)) {
    left.push_back("process " + process);
  }
  if (std::filesystem::exists(folder)) left.push_back("folder " + folder.string());
  if (left.empty()) {
    std::cout << "left behind: nothing (machine routes, links and resolver as before; no demo "
                 "process, namespace or runtime file)\n";
  } else {
    for (const std::string& line : left) std::cout << "left behind: " << line << "\n";
    exitCode = kExitFailed;
  }
  return exitCode;
}
