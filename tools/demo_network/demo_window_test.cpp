// The whole product through its window, as root under a virtual display: the real host
// (window, application module, bridge, pipe client) in the demo network's client namespace, the
// real service on the real network layer with the stand-in core relaying into the "internet"
// namespace, and the demo backend there. Real X input events at the window's items; the checks
// read what reached the machine (routes, resolver, probe endpoints, processes). Screenshots of
// each step go to the build tree; the measurements are printed beside their goals.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "demo_data.h"
#include "demo_network.h"
#include "demo_run.h"
#include "machine_state.h"
#include "virtual_display.h"
#include "window_driver.h"

namespace tovi::demo {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
constexpr char kScreenshots[] = TOVI_DEMO_SCREENSHOT_DIR;
constexpr char kRoadProgram[] = TOVI_DEMO_ROAD_PROGRAM;
constexpr char kRoadBenchmark[] = "VpnRoadTest.ConnectTimeBesideItsFloor";
constexpr char kBenchmarkMark[] = "[ BENCH    ]";
constexpr char kTunnelInterface[] = "zuzavuzeroz0";
constexpr char kTunnelSourcePrefix[] = "198.19.0.";
// The service checks its owner every 250 ms; room for the clean-up after that.
constexpr auto kOwnerCleanUpLimit = 5s;
constexpr auto kIdleSample = 5s;
// Goals the measurements are printed beside (under Xvfb the window draws in software, and the
// driver's picture is written after each second's frame of the clock).
constexpr long long kShownGoalMs = 1000;
constexpr long kIdleMemoryGoalKb = 150 * 1024;
constexpr double kIdleCpuGoalPercent = 2.0;

std::string Routes(const DemoNetwork& network) {
  return network.Internet().Client().Ip("-4 route show");
}

bool HasLine(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The stand-in core runs in the client namespace while the service holds a tunnel.
bool CoreRunning(const DemoNetwork& network) {
  const netns::NamespaceIdentity client(network.Internet().Client().Name());
  for (const std::string& process : DemoProcesses({}, {client.Link()})) {
    if (process.ends_with("/xray")) return true;
  }
  return false;
}

// Nothing of a tunnel left: no split or bypass route, no core, the resolver without the tunnel.
// The TUN device itself stays, with its own net's route, as an adapter kept across runs.
void ExpectNoTunnel(const DemoNetwork& network) {
  const std::string routes = Routes(network);
  EXPECT_FALSE(TunnelRoutesSet(network)) << routes;
  EXPECT_FALSE(HasLine(routes, netns::kServerAddress)) << routes;
  EXPECT_FALSE(CoreRunning(network));
  EXPECT_FALSE(HasLine(network.ResolverFile(), netns::kTunnelDnsServers[0]))
      << network.ResolverFile();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class DemoWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    before_ = MachineState::Read();
    std::string why;
    ASSERT_TRUE(DemoNetwork::IsolateMounts(why)) << why;
    display_ = std::make_unique<tools::VirtualDisplay>(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(display_->Started());
    char name[] = "/tmp/tovi-demo-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
    DemoOptions options;
    options.folder = folder_;
    options.display = display_->Name();
    options.headless = true;
    options.fontConfig = tools::VirtualDisplay::PinFonts(folder_.string());
    options.geometryFile = folder_ / "window.json";
    network_ = std::make_unique<DemoNetwork>(options);
    ASSERT_TRUE(network_->Ok()) << network_->Why();
    for (const auto& ns :
         {network_->Internet().Client().Name(), network_->Internet().Internet().Name()}) {
      namespaces_.push_back(ns);
      links_.push_back(identities_.emplace_back(ns).Link());
    }
    window_ = std::make_unique<WindowDriver>(*display_, options.geometryFile, kScreenshots);
    run_ = std::make_unique<DemoRun>(*network_, *window_);
  }

  void TearDown() override {
    if (run_) std::printf("%s", run_->Report().c_str());
    run_.reset();
    window_.reset();
    network_.reset();
    display_.reset();
    if (folder_.empty()) return;
    // The machine as it was: its routes, links and resolver; nothing of the demo's.
    EXPECT_EQ(before_.DifferencesTo(MachineState::Read()), std::vector<std::string>());
    EXPECT_EQ(DemoProcesses(folder_.string(), links_), std::vector<std::string>());
    const std::string listed = netns::ShellOutput("ip netns list");
    for (const std::string& ns : namespaces_) EXPECT_FALSE(HasLine(listed, ns)) << ns;
    EXPECT_FALSE(std::filesystem::exists(folder_));
  }

  // The step, which must pass for the test to go on.
  void Step(const std::string& name, const std::function<bool(std::string&)>& body) {
    ASSERT_TRUE(run_->Step(name, body)) << run_->Steps().back().detail;
  }

  MachineState before_;
  std::filesystem::path folder_;
  std::vector<std::string> namespaces_;
  // Held to the end of the test, so that the links name no namespace made after ours went.
  std::vector<netns::NamespaceIdentity> identities_;
  std::vector<std::string> links_;
  std::unique_ptr<tools::VirtualDisplay> display_;
  std::unique_ptr<DemoNetwork> network_;
  std::unique_ptr<WindowDriver> window_;
  std::unique_ptr<DemoRun> run_;
};

TEST_F(DemoWindowTest, WholeProductThroughTheWindow) {
  DemoRun& run = *run_;
  DemoNetwork& network = *network_;
  // The home screen offers the access-code dialog from its second start on.
  ASSERT_NO_FATAL_FAILURE(Step("window shown", [&](std::string& d) { return run.ShowWindow(d); }));
  ASSERT_NO_FATAL_FAILURE(Step("home ready", [&](std::string& d) { return run.HomeReady(d); }));
  ASSERT_NO_FATAL_FAILURE(
      Step("window closed", [&](std::string& d) { return run.CloseWindow(d); }));
  ASSERT_NO_FATAL_FAILURE(
      Step("window shown again", [&](std::string& d) { return run.ShowWindow(d); }));
  ASSERT_NO_FATAL_FAILURE(Step("sign in by code", [&](std::string& d) {
    return run.SignInByCode(tools::kDemoAccessCodes[1], d);
  }));

  ASSERT_NO_FATAL_FAILURE(Step("connect", [&](std::string& d) { return run.Connect(d); }));
  {
    // The service's routes: the VPN server past the tunnel through the uplink, the split default
    // routes into the tunnel; its DNS; the probe's requests came from the tunnel's address.
    const std::string routes = Routes(network);
    EXPECT_TRUE(HasLine(routes, std::string(netns::kServerAddress) + " via " +
                                    netns::kUplinkGateway + " dev " + network.Internet().Uplink()))
        << routes;
    EXPECT_TRUE(HasLine(routes, std::string("0.0.0.0/1 dev ") + kTunnelInterface)) << routes;
    EXPECT_TRUE(HasLine(routes, std::string("128.0.0.0/1 dev ") + kTunnelInterface)) << routes;
    const std::string resolver = network.ResolverFile();
    for (const char* server : netns::kTunnelDnsServers) {
      EXPECT_TRUE(HasLine(resolver, std::string("nameserver ") + server)) << resolver;
    }
    bool probedThroughTunnel = false;
    for (std::size_t host = 0; host < netns::kProbeHosts.size(); ++host) {
      for (const tools::RecordedRequest& request : network.Internet().Host(host).Requests()) {
        probedThroughTunnel =
            probedThroughTunnel || request.peerAddress.rfind(kTunnelSourcePrefix, 0) == 0;
      }
    }
    EXPECT_TRUE(probedThroughTunnel);
    EXPECT_TRUE(CoreRunning(network));
  }
  ASSERT_NO_FATAL_FAILURE(
      Step("connection clock ticks", [&](std::string& d) { return run.ClockTicks(d); }));
  ASSERT_NO_FATAL_FAILURE(
      Step("page through the tunnel", [&](std::string& d) { return run.ReadThroughTunnel(d); }));

  // The host at rest while connected (the clock still ticks once a second).
  const ProcessUsage start = network.Host().Usage();
  std::this_thread::sleep_for(kIdleSample);
  const ProcessUsage end = network.Host().Usage();
  const double cpuPercent =
      100.0 * static_cast<double>((end.cpu - start.cpu).count()) /
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kIdleSample).count());

  ASSERT_NO_FATAL_FAILURE(Step("switch server while connected", [&](std::string& d) {
    return run.SwitchServer("Netherlands", "Amsterdam", d);
  }));
  ASSERT_NO_FATAL_FAILURE(Step("disconnect", [&](std::string& d) { return run.Disconnect(d); }));
  ExpectNoTunnel(network);

  // Connected again, the window closed as a user closes it: the service cleans up after the
  // owner that went.
  ASSERT_NO_FATAL_FAILURE(Step("connect again", [&](std::string& d) { return run.Connect(d); }));
  window_->Close();
  EXPECT_GE(network.Host().Wait(15s), 0);
  EXPECT_TRUE(WaitUntil([&] { return !TunnelRoutesSet(network) && !CoreRunning(network); },
                        kOwnerCleanUpLimit));
  ExpectNoTunnel(network);

  std::printf("host start to window shown: %lld ms (goal %lld ms)\n",
              static_cast<long long>(run.HostStartToShown().count()), kShownGoalMs);
  for (const std::chrono::milliseconds took : run.TapsToConnected()) {
    std::printf("tap to connected through the window: %lld ms\n",
                static_cast<long long>(took.count()));
  }
  std::printf(
      "host while connected: %ld KiB resident (goal %ld KiB), %.2f %% of a core over %lld s "
      "(goal %.1f %%)\n",
      end.residentKb, kIdleMemoryGoalKb, cpuPercent,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleSample).count()),
      kIdleCpuGoalPercent);
  // The same road from the connection holder, without the window: its benchmark, run now.
  if (*kRoadProgram) {
    const std::string output = netns::ShellOutput(std::string("'") + kRoadProgram +
                                                  "' --gtest_filter=" + kRoadBenchmark + " 2>&1");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(kBenchmarkMark, 0) == 0) {
        std::printf("VpnProvider directly: %s\n", line.substr(sizeof kBenchmarkMark).c_str());
      }
    }
  }
  std::printf("host at rest: memory goal %s, processor goal %s\n",
              end.residentKb <= kIdleMemoryGoalKb ? "met" : "missed",
              cpuPercent <= kIdleCpuGoalPercent ? "met" : "missed");
}

}  // namespace
}  // namespace tovi::demo
