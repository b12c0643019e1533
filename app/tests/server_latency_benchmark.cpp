// The latency test over 200 servers whose connects take 50 to 300 ms, against its floor: the
// slowest single connect, measured alone in the same run. The servers are listeners in a
// network namespace of their own; the client's packets reach them through two TUN devices and a
// relay that holds each packet back by the delay of the port it goes to (the answers come back
// at once), so every connect takes its server's delay. As root; skipped otherwise.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "await_task.h"
#include "linux/unique_fd.h"
#include "network_namespace.h"
#include "services/server_latency.h"

namespace {

using std::chrono::milliseconds;
using tovi::app::ServerLatency;
using tovi::app::VpnServer;
using tovi::netns::NetworkNamespace;
using tovi::netns::ShellSucceeds;
using tovi::os::linux_layer::UniqueFd;
using Clock = std::chrono::steady_clock;

// Measures how close a latency test over many servers comes to the time of its slowest single
// connect. main builds the Network, moves its own thread into the client namespace, times a few of
// the slowest servers one by one for the floor, then times testLatency over the whole list.
// Network.SetUp creates devices and listeners first and starts the DelayingRelay last, and the
// relay's thread carries packets until the Network is destroyed. The exit code tells success,
// failure and skipping apart.
constexpr int kServers = 200;
constexpr int kFirstPort = 20000;
constexpr char kServerAddress[] = "198.51.100.10";
constexpr char kServerNet[] = "198.51.100.0/24";
constexpr char kClientAddress[] = "10.77.0.1";
// The floor: the servers with the longest delays, each connected alone.
constexpr int kFloorSamples = 5;
// Highest accepted ratio of the whole run's wall time to the floor.
constexpr double kGoal = 1.2;
constexpr int kSkipped = 77;

// Spreads the delays over 50 to 300 ms: index 0 gives 50, index 1 gives 87, index 7 gives 50 + 259
// % 251 = 58. As 37 and 251 share no factor, the 200 indices get 200 different delays, and index
// 156 reaches the full 300.
milliseconds InjectedDelay(int index) {
  return milliseconds(50 + (index * 37) % 251);
}

// Packets between the client's TUN device and the servers' one; those from the client wait
// for the delay of their TCP destination port.
class DelayingRelay {
 public:
  DelayingRelay(UniqueFd client, UniqueFd server, std::map<std::uint16_t, milliseconds> delays)
      : client_(std::move(client)), server_(std::move(server)), delays_(std::move(delays)) {
    // Started in the body, when the descriptors, the delays and stop_ are already initialised,
    // because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayingRelay() {
    // Run looks at the flag at least about every 20 ms, so the join is short. Packets still held
    // are dropped, and the descriptors close only after the thread has ended.
    stop_ = true;
    thread_.join();
  }
  DelayingRelay(const DelayingRelay&) = delete;
  DelayingRelay& operator=(const DelayingRelay&) = delete;

 private:
  struct Held {
    Clock::time_point release;
    std::vector<std::uint8_t> packet;
    // With std::greater this turns the priority queue into one whose top is the packet due first.
    bool operator>(const Held& other) const { return release > other.release; }
  };

  // Anything that is not IPv4 TCP, is too short or goes to an unlisted port passes with no delay.
  milliseconds DelayOf(const std::uint8_t* packet, ssize_t length) const {
    if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) return milliseconds(0);
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes, which
    // puts the destination port at bytes 22 and 23.
    const int header = (packet[0] & 0x0f) * 4;
    if (length < header + 4) return milliseconds(0);
    // The port is in network byte order: 0x4e and 0x21 give 20001, the server with index 1.
    const auto port = static_cast<std::uint16_t>((packet[header + 2] << 8) | packet[header + 3]);
    const auto found = delays_.find(port);
    return found == delays_.end() ? milliseconds(0) : found->second;
  }

  void Run() {
    std::array<std::uint8_t, 65536> buffer;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    while (!stop_) {
      int wait = 20;
      if (!held.empty()) {
        // Rounding up keeps the loop from spinning: with 0.4 ms left, rounding down would poll
        // with a timeout of 0 until the packet is due.
        const auto due = std::chrono::ceil<milliseconds>(held.top().release - Clock::now());
        // An overdue packet gives a negative count, which poll would take as waiting without
        // limit; the upper bound keeps stop_ noticed.
        wait = static_cast<int>(std::clamp<long long>(due.count(), 0, 20));
      }
      std::array<pollfd, 2> watched = {pollfd{client_.Get(), POLLIN, 0},
                                       pollfd{server_.Get(), POLLIN, 0}};
      ::poll(watched.data(), watched.size(), wait);
      // Drains the device until read has nothing more, which works only because OpenTun makes the
      // descriptors non-blocking.
      for (ssize_t got; (got = ::read(client_.Get(), buffer.data(), buffer.size())) > 0;) {
        const milliseconds delay = DelayOf(buffer.data(), got);
        // The delay counts from the moment of reading, and packets wait side by side, so 200
        // connects begun together do not add up their delays.
        held.push({Clock::now() + delay, {buffer.begin(), buffer.begin() + got}});
      }
      for (ssize_t got; (got = ::read(server_.Get(), buffer.data(), buffer.size())) > 0;) {
        (void)!::write(client_.Get(), buffer.data(), static_cast<std::size_t>(got));
      }
      while (!held.empty() && held.top().release <= Clock::now()) {
        // A reference into the queue's top element, so the pop has to come after the write.
        const auto& packet = held.top().packet;
        (void)!::write(server_.Get(), packet.data(), packet.size());
        held.pop();
      }
    }
  }

  UniqueFd client_;
  UniqueFd server_;
  std::map<std::uint16_t, milliseconds> delays_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Attaches to a TUN device of the calling thread's network namespace, without blocking.
UniqueFd OpenTun(const std::string& name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return {};
  ifreq request{};
  // IFF_NO_PI leaves out the four bytes otherwise put before each packet; with them DelayOf would
  // read the wrong offsets.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // copy adds no terminator; the zeroed request and the limit of IFNAMSIZ - 1 leave one in place.
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), TUNSETIFF, &request) != 0) return {};
  return fd;
}

// The kernel completes the handshake for a listening socket by itself, so no accept is needed for
// a connect to succeed. An invalid descriptor tells the caller that a step failed.
UniqueFd Listen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
  if (!fd.Valid() ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    return {};
  }
  return fd;
}

// Both namespaces and their devices, in the order of their deletion from the bottom: the
// descriptors keep the devices (and so the namespaces) alive.
struct Network {
  NetworkNamespace client{std::vector<tovi::netns::NamespaceUplink>{}};
  NetworkNamespace servers{std::vector<tovi::netns::NamespaceUplink>{}};
  std::vector<UniqueFd> listeners;
  // Declared last and so destroyed first: its thread ends and both TUN descriptors close before
  // the listeners and namespaces go.
  std::unique_ptr<DelayingRelay> relay;

  bool SetUp() {
    if (!client.Ok() || !servers.Ok()) return false;
    const std::string clientTun = client.LinkName('t');
    const std::string serverTun = servers.LinkName('t');
    const std::string inClient = "ip -n " + client.Name() + " ";
    const std::string inServers = "ip -n " + servers.Name() + " ";
    // The server address has to be on lo before the listeners bind to it further down.
    if (!ShellSucceeds(inClient + "tuntap add dev " + clientTun + " mode tun") ||
        !ShellSucceeds(inServers + "tuntap add dev " + serverTun + " mode tun") ||
        !ShellSucceeds(inServers + "addr add " + kServerAddress + "/32 dev lo")) {
      return false;
    }
    UniqueFd clientFd;
    UniqueFd serverFd;
    client.Within([&] { clientFd = OpenTun(clientTun); });
    // A socket belongs to the namespace it is created in, so the listeners are opened here
    // together with the servers' device.
    servers.Within([&] {
      serverFd = OpenTun(serverTun);
      for (int index = 0; index < kServers; ++index)
        listeners.push_back(Listen(kFirstPort + index));
    });
    if (!clientFd.Valid() || !serverFd.Valid()) return false;
    for (const UniqueFd& listener : listeners) {
      if (!listener.Valid()) return false;
    }
    // Turns off the kernel's reverse-path check on the interfaces of the servers' namespace, which
    // could otherwise drop the relayed packets by their source address.
    const std::string rpFilter = "ip netns exec " + servers.Name() +
                                 " sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 "
                                 "> $f; done'";
    // Each link is brought up before its route is added, since the kernel refuses a route through
    // a device that is down.
    if (!ShellSucceeds(inClient + "addr add " + kClientAddress + "/32 dev " + clientTun) ||
        !ShellSucceeds(inClient + "link set " + clientTun + " up") ||
        !ShellSucceeds(inClient + "route add " + kServerNet + " dev " + clientTun) ||
        !ShellSucceeds(inServers + "link set " + serverTun + " up") ||
        !ShellSucceeds(inServers + "route add " + kClientAddress + "/32 dev " + serverTun) ||
        !ShellSucceeds(rpFilter)) {
      return false;
    }
    std::map<std::uint16_t, milliseconds> delays;
    for (int index = 0; index < kServers; ++index) {
      delays[static_cast<std::uint16_t>(kFirstPort + index)] = InjectedDelay(index);
    }
    // The relay takes over both descriptors; a failure before this point closes them on return.
    relay = std::make_unique<DelayingRelay>(std::move(clientFd), std::move(serverFd), delays);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("server latency benchmark: needs root for its network namespaces, skipped\n");
    return kSkipped;
  }
  Network network;
  if (!network.SetUp()) {
    std::fprintf(stderr, "server latency benchmark: the network could not be set up\n");
    return 1;
  }
  // Every socket of this thread (the event loop's) opens in the client namespace from here on.
  if (!network.client.Enter()) return 1;
  // Built after Enter, because threads started from this one inherit its network namespace.
  QCoreApplication application(argc, argv);

  ServerLatency::Servers servers;
  for (int index = 0; index < kServers; ++index) {
    auto server = std::make_shared<VpnServer>();
    server->id = index + 1;
    server->host = QString::fromLatin1(kServerAddress);
    server->port = kFirstPort + index;
    servers.push_back(std::move(server));
  }

  // Holds server indices sorted by falling delay, so the first entries are the ones to sample.
  std::vector<int> slowest(kServers);
  std::iota(slowest.begin(), slowest.end(), 0);
  std::sort(slowest.begin(), slowest.end(),
            [](int left, int right) { return InjectedDelay(left) > InjectedDelay(right); });
  std::int64_t floor = 0;
  for (int sample = 0; sample < kFloorSamples; ++sample) {
    const VpnServer& server = *servers[static_cast<std::size_t>(slowest[sample])];
    // Each connect is awaited before the next starts, so no other connect shares its time.
    const std::int64_t alone =
        tovi::app::testing::Await(ServerLatency::tcpPing(server.host, server.port));
    if (alone < 0) {
      std::fprintf(stderr, "server latency benchmark: a single connect failed\n");
      return 1;
    }
    // The largest of the samples, as the full run cannot end before its slowest connect does.
    floor = std::max(floor, alone);
  }

  QElapsedTimer timer;
  timer.start();
  const ServerLatency::Servers sorted =
      tovi::app::testing::Await(ServerLatency::testLatency(servers));
  const qint64 wall = timer.elapsed();
  // Only printed; the verdict rests on the wall time and the number of unreachable servers.
  const std::int64_t slowestMeasured = sorted.back()->latency;
  const auto unreachable = std::count_if(sorted.begin(), sorted.end(), [](const auto& server) {
    return server->latency == tovi::app::kUnreachableLatency;
  });
  // The lower bound of 1 avoids a division by zero. With a floor of 302 ms, a run of 350 ms gives
  // 1.159 and passes, while 363 ms gives 1.202 and fails.
  const double ratio =
      static_cast<double>(wall) / static_cast<double>(std::max<std::int64_t>(floor, 1));
  std::printf(
      "testLatency over %d servers (injected connect delays 50..300 ms): %lld ms; floor (slowest "
      "single connect, alone): %lld ms; ratio %.3f (goal <= %.1f); slowest latency in the run %lld "
      "ms, unreachable %lld\n",
      kServers, static_cast<long long>(wall), static_cast<long long>(floor), ratio, kGoal,
      static_cast<long long>(slowestMeasured), static_cast<long long>(unreachable));
  // One unreachable server fails the run whatever the ratio.
  return unreachable == 0 && ratio <= kGoal ? 0 : 1;
}
