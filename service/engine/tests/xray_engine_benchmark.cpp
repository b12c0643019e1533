// How soon the engine notices the proxy core's start line: over repeated real starts of the
// stand-in core, the time from the line's write (the output log's modification time) to the
// return of Start. One poll is 100 ms: a median beyond that plus scheduling slack fails the run
// (the maximum is printed; on a loaded machine it measures the scheduler more than the engine).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine_sandbox.h"

namespace {

using namespace std::chrono_literals;
using namespace tovi::service;

constexpr int kStarts = 15;
constexpr auto kAllowedMedianDelay = 150ms;

struct Measurement {
  double medianMs = 0;
  double maxMs = 0;
};

double SecondsSinceWrite(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
         static_cast<double>(now.tv_nsec - info.st_mtim.tv_nsec) / 1e9;
}

Measurement& Result() {
  static Measurement measurement;
  return measurement;
}

void BM_ReadinessNoticeDelay(benchmark::State& state) {
  tovi::os::fake::TempDir root;
  testing::EngineSandbox sandbox(root.Path(), TOVI_STAND_IN_XRAY_PATH);
  XrayEngine engine(sandbox.Environment());
  engine.SetInterfaceAlias(testing::kInterfaceAlias);
  std::vector<double> delays;
  int turn = 0;
  for (auto _ : state) {
    // Delays that fall at different points of the poll.
    testing::SetStandInBehaviour("delay=" + std::to_string(50 + (turn++ * 37) % 150));
    if (!engine.Start(testing::kClientConfig, "", {})) {
      state.SkipWithError(engine.LastError().c_str());
      break;
    }
    const double delay = SecondsSinceWrite(sandbox.RuntimeFile("xray_runtime_error.log"));
    state.SetIterationTime(delay);
    delays.push_back(delay * 1000);
    engine.Stop();
  }
  if (delays.empty()) return;
  std::sort(delays.begin(), delays.end());
  Result().medianMs = delays[delays.size() / 2];
  Result().maxMs = delays.back();
  state.counters["median_ms"] = Result().medianMs;
  state.counters["max_ms"] = Result().maxMs;
}
BENCHMARK(BM_ReadinessNoticeDelay)
    ->Iterations(kStarts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("readiness notice delay over %d starts: median %.1f ms, max %.1f ms\n", kStarts,
              Result().medianMs, Result().maxMs);
  const bool measured = Result().maxMs > 0;
  return measured && Result().medianMs <= static_cast<double>(kAllowedMedianDelay.count()) ? 0 : 1;
}
