// The time the complete service program (fake network layer) takes to answer its host's
// `isRunning` while 20 untrusted clients reconnect to the pipe in a loop, beside the time
// without them, measured in the same run. Each untrusted client asks, takes its answer and
// keeps the connection until the service closes it, then connects again. Fails when an answer
// under the flood takes longer than the goal (or the host's own 30 s limit runs out).
//
// The measuring runs in a copy of this program under the host's name; the first process, being
// no host program itself, runs the flood.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_copy_run.h"
#include "linux/unique_fd.h"
#include "tovi/common/service_pipe.h"

namespace {

using tovi::os::linux_layer::UniqueFd;
using Steady = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr char kRequest[] = R"({"method":"isRunning"})";
constexpr char kReply[] = R"({"ok":true,"result":false})";
constexpr char kRefusal[] =
    R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})";
// Set in the copy that measures: the descriptors of its two pipes to the first process.
constexpr char kMeasuringVariable[] = "TOVI_FLOOD_MEASURE";
constexpr int kFloodClients = 20;
constexpr int kSamples = 200;
// The host gives up on a reply after this.
constexpr auto kHostLimit = std::chrono::seconds(30);
// Sampling stops early after this, so that a slow service is reported within the test's time.
constexpr auto kSamplingLimit = std::chrono::seconds(20);
// An untrusted client keeps its connection at most this long.
constexpr auto kFloodHold = std::chrono::seconds(5);
constexpr auto kFloodSettles = std::chrono::milliseconds(300);
constexpr double kGoalMs = 1000;

struct Figures {
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Figures Of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
}

UniqueFd Connect(const std::string& pipe) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, pipe.data(), std::min(pipe.size(), sizeof address.sun_path - 1));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd.Get(), kRequest, std::strlen(kRequest), MSG_NOSIGNAL) < 0) {
    return UniqueFd();
  }
  return fd;
}

// The next message within the time, "" at the end, or when none came.
std::string Next(int fd, std::chrono::milliseconds within) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(within.count())) <= 0) return {};
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Round trips of `isRunning`, each on a connection of its own; empty when one got no answer
// within the host's limit.
std::vector<double> Sample(const std::string& pipe) {
  std::vector<double> samples;
  const auto begun = Steady::now();
  for (int i = 0; i < kSamples && Steady::now() - begun < kSamplingLimit; ++i) {
    const auto started = Steady::now();
    const UniqueFd fd = Connect(pipe);
    const std::string reply = fd.Valid() ? Next(fd.Get(), kHostLimit) : std::string();
    samples.push_back(Millis(Steady::now() - started).count());
    if (reply != kReply) {
      std::printf("round trip %d got no answer within %.0f ms\n", i, samples.back());
      return {};
    }
  }
  return samples;
}

bool Signal(int fd, char what) {
  return ::write(fd, &what, 1) == 1;
}

bool AwaitSignal(int fd, char what) {
  char got = 0;
  return ::read(fd, &got, 1) == 1 && got == what;
}

// In the copy under the host's name: quiet, then (once the first process says the flood
// runs) under the flood.
int Measure(const char* descriptors) {
  int fromFirst = -1;
  int toFirst = -1;
  if (std::sscanf(descriptors, "%d,%d", &fromFirst, &toFirst) != 2) return 1;
  const std::string pipe(tovi::kServicePipeName);
  const std::vector<double> quiet = Sample(pipe);
  if (quiet.empty() || !Signal(toFirst, 'f') || !AwaitSignal(fromFirst, 'g')) return 1;
  const std::vector<double> flooded = Sample(pipe);
  if (flooded.empty()) {
    Signal(toFirst, 'd');
    return 1;
  }
  const Figures alone = Of(quiet);
  const Figures underFlood = Of(flooded);
  std::printf(
      "isRunning round trip without other clients: median %.2f ms, p99 %.2f ms, max %.2f ms; "
      "with %d untrusted clients reconnecting in a loop: median %.2f ms, p99 %.2f ms, max "
      "%.2f ms; goal under the flood: at most %.0f ms\n",
      alone.median, alone.p99, alone.max, kFloodClients, underFlood.median, underFlood.p99,
      underFlood.max, kGoalMs);
  std::fflush(stdout);
  Signal(toFirst, 'd');
  return underFlood.max <= kGoalMs ? 0 : 1;
}

// Untrusted clients, each connecting, asking and closing again as fast as it is answered.
class Flood {
 public:
  explicit Flood(const std::string& pipe) {
    for (int i = 0; i < kFloodClients; ++i) {
      threads_.emplace_back([this, pipe] {
        while (!stopping_) {
          const UniqueFd fd = Connect(pipe);
          if (!fd.Valid()) {
            ++others_;
            continue;
          }
          ++(Next(fd.Get(), kFloodHold) == kRefusal ? refusals_ : others_);
          // Held until the service closes it.
          const auto until = Steady::now() + kFloodHold;
          while (!stopping_ && Steady::now() < until) {
            pollfd entry{fd.Get(), POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) break;
          }
        }
      });
    }
    started_ = Steady::now();
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void Stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    if (ran_.count() == 0) ran_ = Steady::now() - started_;
  }
  void Report() const {
    std::printf("the flood got %ld refusals (%.0f per s) and %ld other outcomes\n",
                refusals_.load(), refusals_.load() / ran_.count(), others_.load());
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> refusals_{0};
  std::atomic<long> others_{0};
  Steady::time_point started_;
  std::chrono::duration<double> ran_{0};
};

}  // namespace

int main(int, char** argv) {
  if (const char* descriptors = std::getenv(kMeasuringVariable)) return Measure(descriptors);
  int toMeasure[2];
  int fromMeasure[2];
  if (::pipe(toMeasure) != 0 || ::pipe(fromMeasure) != 0) return 1;
  const std::string descriptors =
      std::to_string(toMeasure[0]) + "," + std::to_string(fromMeasure[1]);
  return tovi::service::testing::RunHostCopyBesideService(
      argv, kMeasuringVariable, descriptors, [&] {
        // The copy's ends: closed here, so that a copy that ends early ends the waits too.
        ::close(toMeasure[0]);
        ::close(fromMeasure[1]);
        if (!AwaitSignal(fromMeasure[0], 'f')) return;
        Flood flood{std::string(tovi::kServicePipeName)};
        std::this_thread::sleep_for(kFloodSettles);
        Signal(toMeasure[1], 'g');
        AwaitSignal(fromMeasure[0], 'd');
        flood.Stop();
        flood.Report();
      });
}
