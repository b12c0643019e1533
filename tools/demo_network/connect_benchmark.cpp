// Tap to "Connected" through the window as the host itself times it: from the press as the
// window receives it to the first swapped frame that shows "Connected" (the host's frame trace),
// over several connects of the whole demo (the service, the stand-in core, the network), beside
// the same road driven from the connection holder (the road program's benchmark), in one run.
// As root; skipped otherwise.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "demo_data.h"
#include "demo_network.h"
#include "demo_run.h"
#include "network_namespace.h"
#include "virtual_display.h"
#include "window_driver.h"

namespace {

using namespace tovi;
using namespace tovi::demo;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
constexpr int kConnects = 5;
constexpr char kScreenshots[] = TOVI_DEMO_SCREENSHOT_DIR;
constexpr char kRoadProgram[] = TOVI_DEMO_ROAD_PROGRAM;
constexpr char kRoadBenchmark[] = "VpnRoadTest.ConnectTimeBesideItsFloor";
constexpr char kRoadMark[] = "[ BENCH    ] connect time startVpn -> connected, median of ";
constexpr double kGoal = 1.3;
// Fails only far beyond the goal: the machine is shared and its load moves the figures.
constexpr double kFailRatio = 2.6;
constexpr int kSkipped = 77;

struct Mark {
  std::int64_t at;
  std::string what;
};

std::vector<Mark> Marks(const std::filesystem::path& trace) {
  std::vector<Mark> marks;
  std::ifstream in(trace);
  Mark mark;
  while (in >> mark.at >> mark.what) marks.push_back(mark);
  return marks;
}

// From the last press before the last "Connected" frame to that frame, in milliseconds.
std::optional<double> PressToConnected(const std::vector<Mark>& marks) {
  std::optional<std::int64_t> shown;
  for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) {
    if (!shown && mark->what == "text") shown = mark->at;
    if (shown && mark->what == "press") return static_cast<double>(*shown - mark->at) / 1e6;
  }
  return std::nullopt;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int Run(const std::filesystem::path& folder) {
  tools::VirtualDisplay display(kScreenWidth, kScreenHeight);
  if (!display.Started()) {
    std::printf("no virtual display\n");
    return 1;
  }
  const std::filesystem::path trace = folder / "frames.txt";
  DemoOptions options;
  options.folder = folder / "demo";
  options.display = display.Name();
  options.headless = true;
  options.fontConfig = tools::VirtualDisplay::PinFonts(folder.string());
  options.geometryFile = folder / "window.json";
  options.hostEnvironment = {"TOVI_FRAME_TRACE_FILE=" + trace.string(),
                             "TOVI_FRAME_TRACE_TEXT=Connected"};
  DemoNetwork network(options);
  if (!network.Ok()) {
    std::printf("no demo network: %s\n", network.Why().c_str());
    return 1;
  }
  WindowDriver window(display, options.geometryFile, kScreenshots);
  DemoRun run(network, window);
  // The home screen offers the access-code dialog from its second start on.
  run.Step("window shown", [&](std::string& d) { return run.ShowWindow(d); });
  run.Step("home ready", [&](std::string& d) { return run.HomeReady(d); });
  run.Step("window closed", [&](std::string& d) { return run.CloseWindow(d); });
  run.Step("window shown again", [&](std::string& d) { return run.ShowWindow(d); });
  run.Step("sign in by code",
           [&](std::string& d) { return run.SignInByCode(tools::kDemoAccessCodes[1], d); });
  std::vector<double> throughWindow;
  for (int i = 0; i < kConnects && !run.Failed(); ++i) {
    run.Step("connect", [&](std::string& d) { return run.Connect(d); });
    if (run.Failed()) break;
    const std::optional<double> took = PressToConnected(Marks(trace));
    if (took) throughWindow.push_back(*took);
    run.Step("disconnect", [&](std::string& d) { return run.Disconnect(d); });
  }
  if (run.Failed() || throughWindow.empty()) {
    network.KeepLogs(kScreenshots);
    std::printf("%s(logs in %s/logs)\n", run.Report().c_str(), kScreenshots);
    std::ifstream in(trace);
    std::printf("trace %s:\n%s\n", trace.c_str(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                    .c_str());
    return 1;
  }
  window.Close();
  network.Host().Wait(std::chrono::seconds(15));

  // The same road from the connection holder, without the window, now.
  std::optional<double> road;
  const std::string output = netns::ShellOutput(std::string("'") + kRoadProgram +
                                                "' --gtest_filter=" + kRoadBenchmark + " 2>&1");
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t mark = line.find(kRoadMark);
    if (mark == std::string::npos) continue;
    const std::size_t colon = line.find(": ", mark);
    if (colon != std::string::npos) road = std::atof(line.c_str() + colon + 2);
  }
  if (!road || *road <= 0) {
    std::printf("the road program printed no connect time:\n%s\n", output.c_str());
    return 1;
  }
  const double window_ms = Median(throughWindow);
  std::printf(
      "tap to the first frame showing \"Connected\" (the host's own press and frame times): "
      "median %.0f ms of %zu connects (min %.0f, max %.0f); the holder-driven connect: median "
      "%.0f ms; ratio %.2f (goal <= %.1f)\n",
      window_ms, throughWindow.size(),
      *std::min_element(throughWindow.begin(), throughWindow.end()),
      *std::max_element(throughWindow.begin(), throughWindow.end()), *road, window_ms / *road,
      kGoal);
  if (window_ms / *road > kFailRatio) {
    std::printf("FAILED: ratio beyond %.1f\n", kFailRatio);
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !*kRoadProgram) {
    std::printf("skipped: needs root and the road program\n");
    return kSkipped;
  }
  std::string why;
  if (!DemoNetwork::IsolateMounts(why)) {
    std::printf("no private mounts: %s\n", why.c_str());
    return 1;
  }
  char name[] = "/tmp/tovi-connect-benchmark.XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const std::filesystem::path folder = name;
  const int result = Run(folder);
  std::filesystem::remove_all(folder);
  return result;
}
