// The pipe round trip of `isRunning` to the complete service program (fake network layer),
// beside a bare socket echo measured in the same run: median, 99th percentile and the ratio of
// each to that floor.
//
// The service answers only its host program, so the benchmark runs from a copy of itself under
// the host's name in the program folder; the first process sets up the folder and the service,
// the copy measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host_copy_run.h"
#include "socket_echo.h"
#include "tovi/common/service_pipe.h"

namespace {

using tovi::service::testing::SeqpacketRoundTrip;

constexpr char kRequest[] = R"({"method":"isRunning"})";
constexpr char kReply[] = R"({"ok":true,"result":false})";
// Set in the copy that measures.
constexpr char kMeasuringVariable[] = "TOVI_ROUND_TRIP_MEASURE";

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles Of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Each iteration is one connection with its request and reply; only the last run's samples
// (the one benchmark reports) are kept.
void RoundTrips(benchmark::State& state, const std::string& path, std::vector<double>& samples) {
  samples.clear();
  std::vector<char> reply(tovi::kPipeMessageLimit);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const long got = SeqpacketRoundTrip(path, kRequest, reply);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (got <= 0) {
      state.SkipWithError("no reply");
      break;
    }
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e6);
  }
  const Percentiles measured = Of(samples);
  state.counters["median_us"] = measured.median;
  state.counters["p99_us"] = measured.p99;
}

int Measure(int argc, char** argv) {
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
  benchmark::RegisterBenchmark("IsRunningThroughTheServicePipe", RoundTrips, pipe,
                               std::ref(service))
      ->UseManualTime();
  benchmark::RegisterBenchmark("BareSocketEcho", RoundTrips, echo.Path(), std::ref(floor))
      ->UseManualTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Percentiles ofService = Of(service);
  const Percentiles ofFloor = Of(floor);
  if (ofService.median <= 0 || ofFloor.median <= 0) {
    std::printf("benchmarks did not run\n");
    return 1;
  }
  std::printf(
      "isRunning round trip: median %.1f us, p99 %.1f us; bare socket echo: median %.1f us, "
      "p99 %.1f us; ratio median %.2f, p99 %.2f\n",
      ofService.median, ofService.p99, ofFloor.median, ofFloor.p99,
      ofService.median / ofFloor.median, ofService.p99 / ofFloor.p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kMeasuringVariable) != nullptr) return Measure(argc, argv);
  return tovi::service::testing::RunHostCopyBesideService(argv, kMeasuringVariable, "1");
}
