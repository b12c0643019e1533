// The test peers together, as root: the two namespaces, the stand-in core relaying a TUN device
// of the client to the internet, the fake backends there, and Debian's curl run as the tunnel
// probe runs it.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_internet.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/process.h"

namespace tovi::netns {
namespace {

using namespace std::chrono_literals;

constexpr char kStandIn[] = TOVI_STAND_IN_XRAY_PATH;
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kIp[] = "/usr/bin/ip";
constexpr char kBehaviourVariable[] = "TOVI_STAND_IN_XRAY";
// The service's part, played by the test: its TUN device, with an address of a test net.
constexpr char kTunName[] = "zuzavuzeroz0";
constexpr char kTunnelAddress[] = "198.51.100.201";
constexpr char kTunnelNet[] = "198.51.100.200/30";
// The service's own tunnel address, which the helper routes back by default.
constexpr char kServiceTunnelAddress[] = "198.19.0.1";
constexpr char kProbePath[] = "/generate_204";
// The probe's limit; the slack covers starting ip and curl.
constexpr auto kMaxTime = 2s;
constexpr auto kMaxTimeSlack = 1500ms;
constexpr auto kCoreEndLimit = 15s;
// curl's exit code for a time-out: what a silently dropped packet gives, unlike a refusal.
constexpr int kCurlTimedOut = 28;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct CurlResult {
  std::string localIp;
  int status = 0;
  int exit = -1;
  std::chrono::steady_clock::duration took{};
};

// The client's TUN device, the stand-in core relaying it to the internet, and curl.
class RelayedClient {
 public:
  RelayedClient() : internet_(TestInternetOptions{.tunnelNets = {kTunnelNet, kServiceTunnelNet}}) {
    const std::string client = "ip -n " + internet_.Client().Name() + " ";
    ok_ = internet_.Ok() && ShellSucceeds(client + "tuntap add dev " + kTunName + " mode tun") &&
          ShellSucceeds(client + "addr add " + kTunnelAddress + "/30 dev " + kTunName) &&
          ShellSucceeds(client + "addr add " + kServiceTunnelAddress + "/30 dev " + kTunName) &&
          ShellSucceeds(client + "link set " + kTunName + " up") &&
          ShellSucceeds(client + "route add " + kProbeHosts[0] + "/32 dev " + kTunName) &&
          StartCore();
    if (!ok_) return;
    internet_.Host(0).SetReply("GET", kProbePath, {.status = 204, .body = ""});
    internet_.Host(1).SetReply("GET", kProbePath, {.status = 204, .body = ""});
  }
  ~RelayedClient() {
    if (!core_) return;
    core_->Terminate(0);
    // Closing its TUN devices takes the kernel's network lock, which tests beside this one take
    // too as they make and delete their namespaces: on a loaded machine the end can be slow.
    core_->Wait(kCoreEndLimit);
  }

  bool Ok() const { return ok_; }
  TestInternet& Internet() { return internet_; }

  // curl as the tunnel probe runs it, from the client; bound to `source` when not empty.
  CurlResult Curl(const std::string& url, const std::string& source) const {
    std::string command = "CURL_CA_BUNDLE=" + tools::FakeBackend::TestCaFile() + " ip netns exec " +
                          internet_.Client().Name() + " " + kCurl +
                          " --disable --silent --show-error --location --ipv4";
    if (!source.empty()) command += std::string(" --interface ") + source;
    command += std::string(" --noproxy '*' --proto =https --proto-redir =https") +
               " --connect-timeout 2 --max-time " + std::to_string(kMaxTime.count()) + ".000" +
               " --output /dev/null --write-out '%{local_ip} %{http_code}' " + url +
               " 2>/dev/null; echo \" $?\"";
    CurlResult result;
    const auto started = std::chrono::steady_clock::now();
    std::istringstream words(ShellOutput(command));
    result.took = std::chrono::steady_clock::now() - started;
    std::vector<std::string> parts{std::istream_iterator<std::string>(words), {}};
    if (parts.size() == 3) result.localIp = parts[0];
    if (parts.size() >= 2) {
      result.status = std::stoi(parts[parts.size() - 2]);
      result.exit = std::stoi(parts.back());
    }
    return result;
  }

  std::string CoreOutput() const { return ReadAll(folder_.Path() / "core.log"); }

 private:
  // The core in the client namespace, started as the service starts it.
  bool StartCore() {
    const auto config = folder_.Path() / "config.json";
    std::ofstream(config) << R"({"inbounds":[{"protocol":"tun","settings":{"name":")" << kTunName
                          << R"("}}],"outbounds":[{"protocol":"freedom"}]})";
    ::setenv(kBehaviourVariable, internet_.RelayBehaviour().c_str(), 1);
    os::Processes& processes = os::SystemProcesses();
    std::unique_ptr<os::StandardHandle> output;
    std::unique_ptr<os::StandardHandle> input;
    if (processes.CreateOutputFile(folder_.Path() / "core.log", output) != 0 ||
        processes.OpenNullInput(input) != 0 || processes.CreateKillOnCloseJob(job_) != 0) {
      return false;
    }
    os::ProcessStart start;
    start.application = kIp;
    start.commandLine = std::string(kIp) + " netns exec " + internet_.Client().Name() + " " +
                        kStandIn + " run -config " + config.string();
    start.workingDirectory = folder_.Path();
    start.input = input.get();
    start.output = output.get();
    start.error = output.get();
    const bool started = processes.StartSuspended(start, core_) == 0 &&
                         core_->AssignToJob(*job_) == 0 && core_->Resume() == 0;
    ::unsetenv(kBehaviourVariable);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started && std::chrono::steady_clock::now() < deadline) {
      if (CoreOutput().find(" started\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // In the order of their deletion from the bottom: the core before the namespaces.
  os::fake::TempDir folder_;
  TestInternet internet_;
  std::unique_ptr<os::Job> job_;
  std::unique_ptr<os::Process> core_;
  bool ok_ = false;
};

class TestInternetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access(kCurl, X_OK) != 0 || ::access(kIp, X_OK) != 0) {
      GTEST_SKIP() << "needs curl and iproute2";
    }
    road_ = std::make_unique<RelayedClient>();
    ASSERT_TRUE(road_->Ok()) << road_->CoreOutput();
    ASSERT_NE(road_->CoreOutput().find(std::string("tun: ") + kTunName + " attached\n"),
              std::string::npos);
    ASSERT_NE(road_->CoreOutput().find("tun: relayed to " + Internet().Internet().Name()),
              std::string::npos);
  }

  TestInternet& Internet() { return road_->Internet(); }
  std::string ProbeUrl(std::size_t host) { return Internet().HostUrl(host) + kProbePath; }

  std::unique_ptr<RelayedClient> road_;
};

TEST_F(TestInternetTest, TheTunnelReachesAHostWithItsOwnAddress) {
  for (const char* source : {kTunnelAddress, kServiceTunnelAddress}) {
    SCOPED_TRACE(source);
    Internet().Host(0).ClearRequests();
    const auto before = std::chrono::steady_clock::now();
    const CurlResult result = road_->Curl(ProbeUrl(0), source);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(result.exit, 0);
    EXPECT_EQ(result.status, 204);
    EXPECT_EQ(result.localIp, source);
    const auto requests = Internet().Host(0).Requests("GET", kProbePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].peerAddress, source);
    EXPECT_NE(requests[0].peerPort, 0);
    EXPECT_GE(requests[0].arrival, before);
    EXPECT_LE(requests[0].arrival, after);
  }
}

TEST_F(TestInternetTest, APausedRelayIsADeadTunnelUntilItGoesOn) {
  Internet().PauseRelay(true);
  const CurlResult dead = road_->Curl(ProbeUrl(0), kTunnelAddress);
  EXPECT_EQ(dead.exit, kCurlTimedOut);
  EXPECT_EQ(dead.status, 0);
  EXPECT_LT(dead.took, kMaxTime + kMaxTimeSlack);
  EXPECT_TRUE(Internet().Host(0).Requests().empty());

  Internet().PauseRelay(false);
  const CurlResult alive = road_->Curl(ProbeUrl(0), kTunnelAddress);
  EXPECT_EQ(alive.exit, 0);
  EXPECT_EQ(alive.status, 204);
  EXPECT_EQ(Internet().Host(0).Requests().size(), 1u);
}

TEST_F(TestInternetTest, TheUplinkCarriesNoTunnelSourceAddress) {
  // The second host has no route into the tunnel: the client sends to it over the uplink, and
  // the internet drops what arrives there with the tunnel's address.
  const std::uint64_t dropsBefore = Internet().ReversePathDrops();
  const CurlResult bound = road_->Curl(ProbeUrl(1), kTunnelAddress);
  EXPECT_EQ(bound.exit, kCurlTimedOut);
  EXPECT_TRUE(Internet().Host(1).Requests().empty());
  EXPECT_GT(Internet().ReversePathDrops(), dropsBefore);

  // The same host is there for the uplink's own address (a direct check), so it is the
  // reverse-path filter that stops the tunnel's address on the wrong link.
  const CurlResult direct = road_->Curl(ProbeUrl(1), "");
  EXPECT_EQ(direct.exit, 0);
  EXPECT_EQ(direct.localIp, kUplinkAddress);
  const auto requests = Internet().Host(1).Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].peerAddress, kUplinkAddress);
}

TEST_F(TestInternetTest, TheServerTakesConnectionsOverTheUplink) {
  EXPECT_TRUE(ShellSucceeds("ip netns exec " + Internet().Client().Name() +
                            " timeout 5 bash -c 'exec 3<>/dev/tcp/" + kServerAddress + "/" +
                            std::to_string(kServerPort) + "'"));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (Internet().ServerConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Internet().ServerConnections(), 1u);
  // The tunnel DNS addresses are hosts of the internet, not of the client.
  for (const char* address : kTunnelDnsServers) {
    const std::string host = std::string(" ") + address + "/32 ";
    EXPECT_NE(Internet().Internet().Ip("-4 addr show dev lo").find(host), std::string::npos);
    EXPECT_EQ(Internet().Client().Ip("-4 addr show").find(host), std::string::npos);
  }
}

TEST_F(TestInternetTest, NothingStaysOnTheMachine) {
  // A finished road with a core that ran, and a set-up that failed half-way.
  auto broken = std::make_unique<TestInternet>(TestInternetOptions{.hosts = {"203.0.113.300"}});
  EXPECT_FALSE(broken->Ok());
  std::vector<std::string> names;
  // Held past the namespaces' deletion, so that their links name no namespace of another test.
  std::vector<NamespaceIdentity> identities;
  std::vector<std::string> links;
  std::vector<std::string> devices;
  for (const TestInternet* each : {&Internet(), broken.get()}) {
    for (const NetworkNamespace* ns : {&each->Client(), &each->Internet()}) {
      names.push_back(ns->Name());
      links.push_back(identities.emplace_back(ns->Name()).Link());
      EXPECT_NE(links.back(), "");
    }
    devices.insert(devices.end(), {each->Uplink(), each->UplinkPeer(), each->RelayTun()});
  }
  EXPECT_FALSE(ProcessesIn(links).empty());
  road_.reset();
  broken.reset();

  EXPECT_EQ(ProcessesIn(links), std::vector<int>());
  const std::string listed = ShellOutput("ip netns list");
  for (const std::string& name : names) {
    EXPECT_EQ(listed.find(name), std::string::npos) << name;
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
  }
  // Nothing moved out to the machine's own namespace either.
  for (const std::string& device : devices) EXPECT_EQ(::if_nametoindex(device.c_str()), 0u);
}

}  // namespace
}  // namespace tovi::netns
