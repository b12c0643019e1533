// The pipe round trip of `isRunning` to the complete service program (fake network layer),
// beside a bare socket echo measured in the same run: median, 99th percentile and the ratio of
// each to that floor. The two are measured in turns, a block of round trips each, so that the
// load of a shared machine weighs on both alike.
//
// The service answers only its host program, so the benchmark runs from a copy of itself under
// the host's name in the program folder; the first process sets up the folder and the service,
// the copy measures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_copy_run.h"
#include "socket_echo.h"
#include "tovi/common/service_pipe.h"

namespace {

using tovi::service::testing::SeqpacketRoundTrip;
using Steady = std::chrono::steady_clock;

constexpr char kRequest[] = R"({"method":"isRunning"})";
constexpr char kReply[] = R"({"ok":true,"result":false})";
// Set in the copy that measures.
constexpr char kMeasuringVariable[] = "TOVI_ROUND_TRIP_MEASURE";
constexpr auto kMeasuringTime = std::chrono::seconds(2);
constexpr int kBlock = 200;
constexpr double kGoal = 1.5;
// Fails only far beyond the goal: the machine is shared and its load moves the figures.
constexpr double kFailRatio = 3.0;

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles Of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// One round trip in microseconds, or a negative value when it failed.
double RoundTrip(const std::string& path, std::vector<char>& reply) {
  const auto started = Steady::now();
  const long got = SeqpacketRoundTrip(path, kRequest, reply);
  const std::chrono::duration<double, std::micro> took = Steady::now() - started;
  return got > 0 ? took.count() : -1;
}

int Measure() {
  const std::string pipe(tovi::kServicePipeName);
  std::vector<char> reply(tovi::kPipeMessageLimit);
  const long got = SeqpacketRoundTrip(pipe, kRequest, reply);
  const std::string first(reply.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  if (first != kReply) {
    std::printf("the service answered '%s', not '%s'\n", first.c_str(), kReply);
    return 1;
  }
  tovi::service::testing::SocketEcho echo;
  if (!echo.Listening()) {
    std::printf("no echo socket\n");
    return 1;
  }
  std::vector<double> service;
  std::vector<double> floor;
  // Blocks in turns: each block runs warm, as back-to-back calls do, and both see the same
  // stretches of the machine's load.
  const auto block = [&reply](const std::string& path, std::vector<double>* samples) {
    for (int i = 0; i < kBlock; ++i) {
      const double took = RoundTrip(path, reply);
      if (took < 0) return false;
      if (samples) samples->push_back(took);
    }
    return true;
  };
  if (!block(pipe, nullptr) || !block(echo.Path(), nullptr)) {
    std::printf("a round trip failed while warming up\n");
    return 1;
  }
  const auto end = Steady::now() + kMeasuringTime;
  while (Steady::now() < end) {
    if (!block(pipe, &service) || !block(echo.Path(), &floor)) {
      std::printf("a round trip failed\n");
      return 1;
    }
  }
  const Percentiles ofService = Of(service);
  const Percentiles ofFloor = Of(floor);
  const double ratio = ofService.median / ofFloor.median;
  std::printf(
      "isRunning round trip: median %.1f us, p99 %.1f us; bare socket echo: median %.1f us, "
      "p99 %.1f us; ratio median %.2f, p99 %.2f (%zu round trips each, in blocks of %d in turns); "
      "goal: ratio "
      "median <= %.1f\n",
      ofService.median, ofService.p99, ofFloor.median, ofFloor.p99, ratio,
      ofService.p99 / ofFloor.p99, service.size(), kBlock, kGoal);
  if (ratio > kFailRatio) {
    std::printf("FAILED: ratio beyond %.1f\n", kFailRatio);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv(kMeasuringVariable) != nullptr) return Measure();
  return tovi::service::testing::RunHostCopyBesideService(argv, kMeasuringVariable, "1");
}
