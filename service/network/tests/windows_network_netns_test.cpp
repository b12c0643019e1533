// The manager on the real Linux layer, as root, inside network namespaces made for each test.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "network_namespace.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/service/windows_network.h"

namespace tovi::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUpTestSuite points this variable at a script of its own. The DNS expectations hold because
// the manager runs the program named here.
constexpr char kResolvconfVariable[] = "TOVI_RESOLVCONF";

// A missing file gives an empty string, so a HasSubstr check on it fails with a readable message
// instead of stopping the test. Binary mode keeps line ends as they were written.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NetnsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, and also when the tests are then skipped. The folder is static, so
  // the script stays in place until the process ends.
  static void SetUpTestSuite() {
    // The machine's own resolver set-up stays untouched: a stand-in records what it is asked.
    static os::fake::TempDir tools;
    resolvconfLog_ = tools.Path() / "resolvconf.log";
    const auto script = tools.Path() / "resolvconf";
    // Each call appends one record: the arguments on a line, then standard input, then a line with
    // a single dot. The temporary stream closes at the end of this statement, which matters
    // because Linux refuses to execute a file still open for writing.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$*\"; cat; echo .; } >> '"
                          << resolvconfLog_.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv(kResolvconfVariable, script.c_str(), 1);
  }

  // GTEST_SKIP and ASSERT return from here, and the test body then does not run. Bodies may
  // therefore use ns() without checking it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!netns::ShellSucceeds("ip netns list")) GTEST_SKIP() << "needs iproute2";
    // Two uplinks: default routes of metric 20 through the first and 10 through the second.
    namespace_ = std::make_unique<netns::NetworkNamespace>(
        std::vector<netns::NamespaceUplink>{{.net = 51, .metric = 20}, {.net = 52, .metric = 10}});
    ASSERT_TRUE(ns().Ok());
    files.programData = temp.Path();
    files.executablePath = temp.Path() / "tovi_vpn_service";
    // The log path is shared by the whole suite, so the file is removed to leave each test with
    // its own calls.
    std::filesystem::remove(resolvconfLog_);
  }

  // The seams not named here keep their defaults, which are the real system. Managers from one
  // fixture share files and log, so a later one finds the record an earlier one left.
  std::unique_ptr<WindowsNetwork> Make() {
    return std::make_unique<WindowsNetwork>(NetworkSeams{.fileSystem = files, .log = log});
  }
  std::string NativeLogText() const {
    return ReadFile(temp.Path() / "tovi-connect" / "runner_native.log");
  }

  static inline std::filesystem::path resolvconfLog_;
  const netns::NetworkNamespace& ns() const { return *namespace_; }
  // A pointer, because the namespace can be made only after SetUp has checked for root. ns() must
  // not be called before that.
  std::unique_ptr<netns::NetworkNamespace> namespace_;
  os::fake::TempDir temp;
  os::fake::FakeFileSystem files;
  // Built from files, so it has to be declared after it.
  NativeLog log{files, os::SystemClock()};
};

TEST_F(NetnsTest, PreparesTheAdapterOnceAndReopensIt) {
  ASSERT_TRUE(ns().Within([&] {
    auto network = Make();
    ASSERT_TRUE(network->PrepareAdapter()) << network->LastError();
    EXPECT_TRUE(network->AdapterPresent());
    // No program has the device open: no carrier.
    EXPECT_FALSE(network->AdapterUp());
    EXPECT_TRUE(network->PrepareAdapter());
    const std::uint64_t luid = network->TunnelLuid();
    // The first manager is still alive here. An equal LUID shows that the second one opened the
    // existing device and made none of its own.
    auto second = Make();
    ASSERT_TRUE(second->PrepareAdapter()) << second->LastError();
    EXPECT_EQ(second->TunnelLuid(), luid);
  }));
  // Both managers ended with the lambda, so what is read from here on is what a persistent device
  // keeps without any owner.
  const std::string link = ns().Ip("-d link show zuzavuzeroz0");
  EXPECT_THAT(link, HasSubstr("mtu 1280"));
  EXPECT_THAT(link, HasSubstr("tun"));
  EXPECT_THAT(link, HasSubstr("persist on"));
  const std::string addresses = ns().Ip("addr show dev zuzavuzeroz0");
  EXPECT_THAT(addresses, HasSubstr("198.19.0.1/30"));
  EXPECT_THAT(addresses, HasSubstr("fdfe:dcba:9877::1/126"));
  // With no duplicate address detection the IPv6 address is usable at once and does not stay
  // tentative.
  EXPECT_EQ(ns().Sysctl("net/ipv6/conf/zuzavuzeroz0/dad_transmits"), "0\n");
  EXPECT_THAT(NativeLogText(), HasSubstr("Windows adapter prepared and retained by service"));

  // A new process opens the same device.
  const pid_t child = ::fork();
  // The manager sits in an inner block, so its destructor runs before _exit. _exit then skips the
  // static destructors, which would otherwise delete the parent's script folder from the child.
  if (child == 0) {
    bool ok = ns().Enter();
    if (ok) {
      WindowsNetwork network(NetworkSeams{.fileSystem = files, .log = log});
      ok = network.PrepareAdapter();
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal counts as a failure too, not just one with a non-zero exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With -o each link takes one line, so a count of 1 means the child added no second device.
  EXPECT_EQ(netns::ShellOutput("ip -n " + ns().Name() + " -o link show | grep -c zuzavuzeroz0"),
            "1\n");
}

TEST_F(NetnsTest, RoutesAndDnsFollowTheCheapestUplinkAndGoAgain) {
  ASSERT_TRUE(ns().Within([&] {
    auto network = Make();
    ASSERT_TRUE(network->PrepareAdapter()) << network->LastError();
    ASSERT_TRUE(network->SelectPhysicalInterface()) << network->LastError();
    // Uplink(1) is the one with metric 10, which beats 20.
    EXPECT_EQ(network->PhysicalAlias(), ns().Uplink(1));

    network->SetServerAddresses({"203.0.113.7", "vpn.example.com", "203.0.113.7"});
    ASSERT_TRUE(network->ApplyRoutes()) << network->LastError();
    const std::string v4 = ns().Ip("-4 route show");
    EXPECT_THAT(v4, HasSubstr("203.0.113.7 via 10.52.0.2 dev " + ns().Uplink(1) +
                              " proto static metric 1"));
    // Route metric 1 plus the tunnel's interface metric 5.
    EXPECT_THAT(v4, HasSubstr("0.0.0.0/1 dev zuzavuzeroz0 proto static scope link metric 6"));
    // Two /1 halves cover the whole address space and win over the /0 default by longest prefix,
    // whatever the metrics. The uplinks' default routes can therefore stay as they are.
    EXPECT_THAT(v4, HasSubstr("128.0.0.0/1 dev zuzavuzeroz0"));
    const std::string v6 = ns().Ip("-6 route show");
    EXPECT_THAT(v6, HasSubstr("::/1 dev zuzavuzeroz0"));
    EXPECT_THAT(v6, HasSubstr("8000::/1 dev zuzavuzeroz0"));

    ASSERT_TRUE(network->Cleanup()) << network->LastError();
    const std::string after = ns().Ip("route show") + ns().Ip("-6 route show");
    EXPECT_THAT(after, Not(HasSubstr("203.0.113.7")));
    // This one text matches all four halves, IPv4 and IPv6, because each is printed with "/1 dev".
    EXPECT_THAT(after, Not(HasSubstr("/1 dev zuzavuzeroz0")));
    EXPECT_THAT(after, HasSubstr("default via 10.51.0.2"));
    EXPECT_THAT(after, HasSubstr("default via 10.52.0.2"));
  }));
  const std::string dns = ReadFile(resolvconfLog_);
  EXPECT_THAT(dns, HasSubstr("-a zuzavuzeroz0\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n."));
  // The dot comes straight after the arguments, so the removal call was given nothing on standard
  // input.
  EXPECT_THAT(dns, HasSubstr("-d zuzavuzeroz0 -f\n."));
}

TEST_F(NetnsTest, RoutesOfAKilledProcessGoWithTheNextPrepareButNotSomeoneElses) {
  // Someone's own route to one of the servers, exactly as the manager would make it.
  ASSERT_TRUE(netns::ShellSucceeds("ip -n " + ns().Name() +
                                   " route add 203.0.113.8 via 10.52.0.2 dev " + ns().Uplink(1) +
                                   " proto static metric 1"));
  // The child reports through this pipe once its routes exist; killing it earlier would leave
  // nothing to test.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    bool ok = ns().Enter();
    WindowsNetwork network(NetworkSeams{.fileSystem = files, .log = log});
    network.SetServerAddresses({"203.0.113.7", "203.0.113.8"});
    ok = ok && network.PrepareAdapter() && network.SelectPhysicalInterface() &&
         network.ApplyRoutes() && network.BypassRoutes().size() == 1;
    const char answer = ok ? 'y' : 'n';
    // After the report the child only waits. SIGKILL runs no destructors, so its routes and its
    // record stay behind.
    [[maybe_unused]] const auto written = ::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failure here leaves no waiting
  // process behind.
  ASSERT_EQ(answer, 'y');
  const std::string left = ns().Ip("route show");
  ASSERT_THAT(left, HasSubstr("0.0.0.0/1 dev zuzavuzeroz0"));
  ASSERT_THAT(left, HasSubstr("203.0.113.7 via 10.52.0.2 dev " + ns().Uplink(1)));
  // The record of the route the killed run made is for root alone.
  struct stat record {};
  ASSERT_EQ(::stat((temp.Path() / "tovi-connect" / "bypass_routes_undo.json").c_str(), &record), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(record.st_mode & 07777, 0600u);
  EXPECT_EQ(record.st_uid, 0u);

  ASSERT_TRUE(ns().Within([&] {
    auto network = Make();
    ASSERT_TRUE(network->PrepareAdapter()) << network->LastError();
  }));
  const std::string after = ns().Ip("route show") + ns().Ip("-6 route show");
  EXPECT_THAT(after, Not(HasSubstr("/1 dev zuzavuzeroz0")));
  EXPECT_THAT(after, Not(HasSubstr("203.0.113.7")));
  // This route has the same gateway, device, protocol and metric as the removed one. Only its
  // absence from the record saves it.
  EXPECT_THAT(after, HasSubstr("203.0.113.8 via 10.52.0.2 dev " + ns().Uplink(1)));
  EXPECT_FALSE(std::filesystem::exists(temp.Path() / "tovi-connect" / "bypass_routes_undo.json"));
}

// Builds an IPv4/UDP packet from 198.19.0.2 to 198.19.0.1 (checksums the kernel accepts).
std::string UdpPacket() {
  // 20 bytes of IPv4 header, 8 of UDP header and 4 of payload: 32 in all.
  std::string packet(28 + 4, '\0');
  auto* b = reinterpret_cast<unsigned char*>(packet.data());
  // Version 4 and a header of 5 words of 4 bytes.
  b[0] = 0x45;
  b[3] = static_cast<unsigned char>(packet.size());
  b[8] = 64;
  b[9] = IPPROTO_UDP;
  const unsigned char source[] = {198, 19, 0, 2}, target[] = {198, 19, 0, 1};
  std::memcpy(b + 12, source, 4);
  std::memcpy(b + 16, target, 4);
  // Ones' complement sum of the ten header words, with the checksum field still zero. Here it is
  // 0x2115a, which folds to 0x115c; the complement 0xeea3 is stored high byte first.
  unsigned sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = static_cast<unsigned char>(~sum >> 8);
  b[11] = static_cast<unsigned char>(~sum);
  b[20] = 0x30;  // source port 12345
  b[21] = 0x39;
  b[22] = 0x30;  // target port 12345
  b[23] = 0x39;
  b[25] = 12;  // UDP length; checksum 0 (none)
  return packet;
}

TEST_F(NetnsTest, CountersMoveWhenPacketsCrossTheDevice) {
  ASSERT_TRUE(ns().Within([&] {
    auto network = Make();
    ASSERT_TRUE(network->PrepareAdapter()) << network->LastError();
    ASSERT_TRUE(network->SelectPhysicalInterface()) << network->LastError();
    EXPECT_EQ(network->TrafficSinceBaseline(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

    // What the proxy core does: attach to the device by name.
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq request{};
    // IFF_NO_PI leaves out the extra 4-byte header, so reads and writes are bare IP packets and
    // their sizes match the counters.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(request.ifr_name, "zuzavuzeroz0");
    ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
    // Waits for the carrier for about one second at most, 50 times 20 ms.
    for (int i = 0; i < 50 && !network->AdapterUp(); ++i) ::usleep(20000);
    EXPECT_TRUE(network->AdapterUp());

    const std::string packet = UdpPacket();
    ASSERT_EQ(::write(tun, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    // A datagram into the tunnel's far side leaves through the device.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(0xc6130002);  // 198.19.0.2
    ASSERT_EQ(::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
    ::close(udp);

    // The device counts what it sends once the reader has taken it.
    pollfd readable{tun, POLLIN, 0};
    std::size_t taken = 0;
    // Reads until 300 ms pass without a packet. The kernel may send packets of its own through the
    // device, so the sum is compared later, not a fixed size.
    while (::poll(&readable, 1, 300) > 0) {
      char buffer[2048];
      const ssize_t got = ::read(tun, buffer, sizeof buffer);
      if (got <= 0) break;
      taken += static_cast<std::size_t>(got);
    }
    EXPECT_GT(taken, 0u);

    std::pair<std::uint64_t, std::uint64_t> traffic{0, 0};
    for (int i = 0; i < 50 && (traffic.first == 0 || traffic.second == 0); ++i) {
      ::usleep(20000);
      traffic = network->TrafficSinceBaseline();
    }
    // The first number counts what came in from the device's program, which is the one 32-byte
    // packet; the second counts what went out to it.
    EXPECT_EQ(traffic.first, packet.size());
    EXPECT_EQ(traffic.second, taken);
    ::close(tun);
  }));
}

}  // namespace
}  // namespace tovi::service
