// The complete service program on the real Linux network layer, as root, inside a network
// namespace made for each test, with the stand-in proxy core on the tunnel device and a host
// process that owns the VPN: routes and DNS come with a session and go with it, whether the
// session ends by `stop`, by the owner's death or by the end of the service.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client_process.h"
#include "network_namespace.h"
#include "service_process.h"
#include "tovi/common/service_pipe.h"
#include "tovi/os/fake/inheritable_descriptors.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTunnel[] = "zuzavuzeroz0";
// The server of the client configuration; it gets the bypass route.
constexpr char kServer[] = "192.0.2.10";
constexpr char kStartRequest[] =
    R"({"method":"start","args":{"config":"{\"log\":{\"loglevel\":\"none\"},\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"192.0.2.10\",\"port\":443,\"users\":[{\"encryption\":\"none\",\"id\":\"u\"}]}]},\"tag\":\"proxy\"},{\"protocol\":\"freedom\",\"tag\":\"direct\"}]}"}})";
constexpr char kOkTrue[] = R"({"ok":true,"result":true})";
constexpr char kOkFalse[] = R"({"ok":true,"result":false})";
constexpr char kRoutesDone[] =
    R"({"ok":true,"result":{"exitCode":0,"message":"Windows network operation completed","ok":true,"timedOut":false}})";
constexpr char kTunnelUp[] =
    R"({"ok":true,"result":{"persistent":true,"present":true,"serviceVersion":2,"up":true}})";
constexpr char kTunnelDown[] =
    R"({"ok":true,"result":{"persistent":true,"present":true,"serviceVersion":2,"up":false}})";
constexpr char kOwnerGone[] = "VPN owner/engine exited; cleaning Windows routes";
constexpr char kTunnelDns[] = "nameserver 1.1.1.1\nnameserver 8.8.8.8\n";

// "<descriptor> -> <what it is>" for each descriptor the process holds.
std::vector<std::string> Descriptors(const std::filesystem::path& processFolder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(processFolder / "fd", error)) {
    std::error_code unreadable;
    found.push_back(entry.path().filename().string() + " -> " +
                    std::filesystem::read_symlink(entry.path(), unreadable).string());
  }
  return found;
}

bool Holds(const std::vector<std::string>& descriptors, const std::string& target) {
  return std::any_of(descriptors.begin(), descriptors.end(),
                     [&](const std::string& entry) { return entry.ends_with(" -> " + target); });
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends datagrams from inside the namespace to a host beyond the tunnel and counts the answers
// that come back through it.
int EchoesThroughTheTunnel(const netns::NetworkNamespace& ns, int count, std::size_t payload) {
  int answered = 0;
  ns.Within([&] {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(7);
    target.sin_addr.s_addr = htonl(0xcb007109);  // 203.0.113.9, inside 128.0.0.0/1
    const std::string data(payload, 'e');
    for (int i = 0; i < count; ++i) {
      ::sendto(udp, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
      pollfd entry{udp, POLLIN, 0};
      char buffer[2048];
      if (::poll(&entry, 1, 2000) > 0 &&
          ::recv(udp, buffer, sizeof buffer, 0) == static_cast<ssize_t>(payload)) {
        ++answered;
      }
    }
    ::close(udp);
  });
  return answered;
}

class ServiceProgramNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!netns::ShellSucceeds("ip netns list")) GTEST_SKIP() << "needs iproute2";
    std::string why;
    ASSERT_TRUE(IsolateServicePipeFolder(why)) << why;
    // One uplink with its default route.
    ns_ = std::make_unique<netns::NetworkNamespace>(
        std::vector<netns::NamespaceUplink>{{.net = 61, .metric = 10}});
    ASSERT_TRUE(ns_->Ok());
    folder_ = std::make_unique<ProgramFolder>(dir_.Path(), RealServiceProgram());

    // A resolvconf that keeps one file per interface, as the real one does, in the test's
    // folder: the machine's resolver is never touched.
    resolvConf_ = (dir_.Path() / "resolv.conf.").string();
    const auto script = dir_.Path() / "resolvconf";
    // While the marker file exists, removing servers fails.
    failMarker_ = dir_.Path() / "resolvconf-fails";
    std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in\n  -a) cat > '" << resolvConf_
                          << "'\"$2\" ;;\n  -d) [ -e '" << failMarker_.string()
                          << "' ] && exit 1; rm -f '" << resolvConf_
                          << "'\"$2\" ;;\n  *) exit 1 ;;\nesac\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    options_.program = folder_->Service();
    options_.programData = folder_->ProgramData();
    options_.networkNamespace = ns_->Name();
    options_.environment = {"TOVI_STAND_IN_XRAY=tun=echo", "TOVI_RESOLVCONF=" + script.string(),
                            // No system bus: the DNS goes to the resolvconf above, never to the
                            // machine's resolver service.
                            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
    service_ = std::make_unique<ServiceProcess>(options_);
  }

  std::unique_ptr<ClientProcess> Owner() {
    auto owner =
        std::make_unique<ClientProcess>(folder_->TrustedClient(), std::string(kServicePipeName));
    EXPECT_TRUE(owner->Started());
    return owner;
  }

  // The tunnel's DNS as the resolver set-up holds it; empty when it has none.
  std::string TunnelDns() const {
    std::ifstream in(resolvConf_ + kTunnel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool DnsSet() const { return std::filesystem::exists(resolvConf_ + kTunnel); }

  // The /proc folders of the processes running the program folder's proxy core.
  std::vector<std::filesystem::path> CoreProcessFolders() const {
    std::vector<std::filesystem::path> found;
    const auto core = folder_->Folder() / "xray";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error) == core) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  int CoreProcesses() const { return static_cast<int>(CoreProcessFolders().size()); }

  bool SessionSet() const {
    const std::string routes = ns_->Routes();
    return routes.find(std::string("0.0.0.0/1 dev ") + kTunnel) != std::string::npos &&
           routes.find(std::string("8000::/1 dev ") + kTunnel) != std::string::npos && DnsSet();
  }

  // Nothing of a session is left: no split or bypass routes, no tunnel DNS, no proxy core,
  // and the uplink's default route as it was.
  void ExpectNothingLeft(const std::string& when) {
    const std::string routes = ns_->Routes();
    EXPECT_THAT(routes, Not(HasSubstr(std::string("dev ") + kTunnel + " proto static"))) << when;
    EXPECT_THAT(routes, Not(HasSubstr(kServer))) << when;
    EXPECT_THAT(routes, HasSubstr("default via 10.61.0.2 dev " + ns_->Uplink(0))) << when;
    EXPECT_FALSE(DnsSet()) << when;
    EXPECT_EQ(CoreProcesses(), 0) << when;
  }

  void StartSession(ClientProcess& owner) {
    ASSERT_EQ(owner.Ask(kStartRequest), kOkTrue);
    ASSERT_EQ(owner.Ask(R"({"method":"runHelper","args":{"action":"start"}})"), kRoutesDone);
    ASSERT_TRUE(SessionSet()) << ns_->Routes();
  }

  os::fake::TempDir dir_;
  std::unique_ptr<netns::NetworkNamespace> ns_;
  std::unique_ptr<ProgramFolder> folder_;
  ServiceProcessOptions options_;
  std::unique_ptr<ServiceProcess> service_;
  std::string resolvConf_;
  std::filesystem::path failMarker_;
};

TEST_F(ServiceProgramNetnsTest, SessionSetsRoutesDnsAndCountersAndStopTakesThemAway) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  EXPECT_THAT(ns_->Ip(std::string("-d link show ") + kTunnel), HasSubstr("tun"));
  ExpectNothingLeft("before the session");
  auto owner = Owner();

  ASSERT_EQ(owner->Ask(kStartRequest), kOkTrue);
  EXPECT_EQ(owner->Ask(R"({"method":"isRunning"})"), kOkTrue);
  EXPECT_EQ(CoreProcesses(), 1);
  // The core holds the device: it has carrier. Starting the core sets no route yet.
  EXPECT_TRUE(WaitFor([&] { return owner->Ask(R"({"method":"tunnelState"})") == kTunnelUp; }, 2s));
  EXPECT_THAT(ns_->Routes(), Not(HasSubstr(std::string("dev ") + kTunnel + " proto static")));
  EXPECT_FALSE(DnsSet());

  EXPECT_EQ(owner->Ask(R"({"method":"runHelper","args":{"action":"start"}})"), kRoutesDone);
  const std::string v4 = ns_->Ip("-4 route show");
  EXPECT_THAT(v4, HasSubstr(std::string(kServer) + " via 10.61.0.2 dev " + ns_->Uplink(0) +
                            " proto static metric 1"));
  EXPECT_THAT(v4, HasSubstr(std::string("0.0.0.0/1 dev ") + kTunnel + " proto static"));
  EXPECT_THAT(v4, HasSubstr(std::string("128.0.0.0/1 dev ") + kTunnel + " proto static"));
  EXPECT_THAT(v4, HasSubstr("default via 10.61.0.2 dev " + ns_->Uplink(0)));
  const std::string v6 = ns_->Ip("-6 route show");
  EXPECT_THAT(v6, HasSubstr(std::string("::/1 dev ") + kTunnel + " proto static"));
  EXPECT_THAT(v6, HasSubstr(std::string("8000::/1 dev ") + kTunnel + " proto static"));
  EXPECT_EQ(TunnelDns(), kTunnelDns);

  // Traffic follows the split routes into the tunnel, and the counters see it both ways.
  constexpr int kDatagrams = 5;
  constexpr std::size_t kPayload = 100;
  constexpr std::uint64_t kPacket = 20 + 8 + kPayload;
  EXPECT_EQ(EchoesThroughTheTunnel(*ns_, kDatagrams, kPayload), kDatagrams);
  nlohmann::json traffic;
  EXPECT_TRUE(WaitFor(
      [&] {
        traffic = nlohmann::json::parse(owner->Ask(R"({"method":"trafficStats"})"))["result"];
        return traffic["download_bytes"].get<std::uint64_t>() >= kDatagrams * kPacket &&
               traffic["upload_bytes"].get<std::uint64_t>() >= kDatagrams * kPacket;
      },
      2s))
      << traffic.dump();
  std::cout << "after " << kDatagrams << " echoed datagrams of " << kPacket
            << " bytes: " << traffic.dump() << "\n";

  EXPECT_EQ(owner->Ask(R"({"method":"stop"})"), kOkTrue);
  ExpectNothingLeft("after stop");
  EXPECT_EQ(owner->Ask(R"({"method":"isRunning"})"), kOkFalse);
  EXPECT_EQ(owner->Ask(R"({"method":"tunnelState"})"), kTunnelDown);

  owner.reset();
  EXPECT_EQ(service_->Stop(), 0);
  ExpectNothingLeft("after the service ended");
}

TEST_F(ServiceProgramNetnsTest, OwnerDeathAndServiceEndTakeTheSessionAway) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;

  auto owner = Owner();
  StartSession(*owner);
  owner->Kill();
  // The pipe's connect wait turns every 250 ms; the clean-up then runs at once.
  EXPECT_TRUE(WaitFor([&] { return !SessionSet() && CoreProcesses() == 0; }, 2s));
  ExpectNothingLeft("after the owner died");
  EXPECT_THAT(folder_->NativeLog(), HasSubstr(kOwnerGone));

  // A new owner starts again; the service ends while its session runs.
  auto next = Owner();
  StartSession(*next);
  EXPECT_EQ(service_->Stop(), 0);
  ExpectNothingLeft("after the service ended during a session");
}

TEST_F(ServiceProgramNetnsTest, FailedCleanupIsOwedUntilItWorksAndAMissingUplinkRefusesStart) {
  std::string why;
  ASSERT_TRUE(service_->Start(why)) << why;
  auto owner = Owner();
  StartSession(*owner);

  std::ofstream(failMarker_).put('x');
  EXPECT_EQ(
      owner->Ask(R"({"method":"runHelper","args":{"action":"stop"}})"),
      R"({"ok":true,"result":{"exitCode":1,"message":"Windows VPN route/DNS cleanup failed","ok":false,"timedOut":false}})");
  EXPECT_THAT(ns_->Routes(), Not(HasSubstr(std::string("dev ") + kTunnel + " proto static")));
  EXPECT_EQ(TunnelDns(), kTunnelDns);
  // The core stops and the owner goes, but the clean-up is still owed.
  EXPECT_EQ(owner->Ask(R"({"method":"stop"})"),
            R"({"code":"STOP_FAILED","message":"Windows VPN cleanup failed","ok":false})");
  EXPECT_EQ(CoreProcesses(), 0);
  EXPECT_EQ(
      owner->Ask(kStartRequest),
      R"({"code":"START_FAILED","message":"Previous Windows routes could not be removed","ok":false})");
  EXPECT_EQ(CoreProcesses(), 0);

  // The watch retries the clean-up at each turn of the pipe loop (every second without owner).
  std::filesystem::remove(failMarker_);
  EXPECT_TRUE(WaitFor([&] { return !DnsSet(); }, 3s));
  ExpectNothingLeft("after the owed clean-up");

  ASSERT_TRUE(netns::ShellSucceeds("ip -n " + ns_->Name() + " route del default"));
  EXPECT_EQ(
      owner->Ask(kStartRequest),
      R"({"code":"LOCAL_NETWORK_FAILED","message":"No active physical IPv4 Internet interface","ok":false})");
  EXPECT_EQ(CoreProcesses(), 0);
  EXPECT_EQ(service_->Stop(), 0);
}

TEST_F(ServiceProgramNetnsTest, AKilledServiceLeavesNothingToTheNextAndItsCoreInheritsNothing) {
  // What a starter may hand the service.
  os::fake::InheritableDescriptors inherited;
  ASSERT_TRUE(inherited.Ok());
  const std::string device(os::fake::InheritableDescriptors::kDevice);
  std::string why;
  const bool started = service_->Start(why);
  inherited.Close();
  ASSERT_TRUE(started) << why;
  const auto serviceFolder = std::filesystem::path("/proc") / std::to_string(service_->Id());
  ASSERT_TRUE(Holds(Descriptors(serviceFolder), inherited.PipeName()));
  ASSERT_TRUE(Holds(Descriptors(serviceFolder), device));

  auto owner = Owner();
  StartSession(*owner);
  const auto cores = CoreProcessFolders();
  ASSERT_EQ(cores.size(), 1u);
  const std::vector<std::string> held = Descriptors(cores[0]);
  const std::string output = folder_->RuntimeFile("xray_runtime_error.log").string();
  const std::vector<std::string> standard = {"0 -> /dev/null", "1 -> " + output, "2 -> " + output};
  EXPECT_THAT(held, ::testing::IsSupersetOf(standard));
  EXPECT_FALSE(Holds(held, inherited.PipeName())) << ::testing::PrintToString(held);
  EXPECT_FALSE(Holds(held, device)) << ::testing::PrintToString(held);

  const auto config = folder_->RuntimeFile("xray_config_runtime.json");
  struct stat configInfo {};
  ASSERT_EQ(::stat(config.c_str(), &configInfo), 0);
  EXPECT_EQ(configInfo.st_mode & 07777, 0600u);
  EXPECT_EQ(configInfo.st_uid, 0u);

  ASSERT_EQ(::kill(service_->Id(), SIGKILL), 0);
  EXPECT_EQ(service_->Wait(5s), 128 + SIGKILL);
  owner.reset();
  // The core dies with it; the rest of the session stays until the next start.
  EXPECT_TRUE(WaitFor([&] { return CoreProcesses() == 0; }, 2s));
  EXPECT_TRUE(SessionSet());
  EXPECT_THAT(ns_->Routes(), HasSubstr(std::string(kServer) + " via 10.61.0.2"));
  EXPECT_TRUE(std::filesystem::exists(config));

  service_.reset();
  service_ = std::make_unique<ServiceProcess>(options_);
  ASSERT_TRUE(service_->Start(why)) << why;
  ExpectNothingLeft("after the next start");
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(folder_->RuntimeFile("bypass_routes_undo.json")));
  EXPECT_EQ(service_->Stop(), 0);
}

}  // namespace
}  // namespace tovi::service::testing
