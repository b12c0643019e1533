// The rewrite of the application's configuration against a plain parse and compact dump of the
// same text, measured in one run; prints the ratio and fails when it passes the limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "golden_documents.h"
#include "tovi/common/compact_json.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/fake_name_lookup.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/service/runtime_config.h"

namespace {

// The highest accepted quotient of the two times, so it does not depend on how fast the machine
// is.
constexpr double kRatioLimit = 5.0;
constexpr const char* kDocument = "reality_fragment.client.json";

const std::string& ClientConfig() {
  return tovi::service::testing::GoldenDocuments().at(kDocument);
}

// The text is parsed inside the loop, so the baseline bears the cost of the parse just as the
// rewrite does.
void ParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovi::DumpCompactJson(nlohmann::json::parse(ClientConfig())));
  }
}

void Rewrite(benchmark::State& state) {
  tovi::os::fake::TempDir programData;
  tovi::os::fake::FakeFileSystem fileSystem;
  fileSystem.programData = programData.Path();
  tovi::os::fake::FakeNameLookup lookup;
  lookup.otherwise = tovi::os::fake::FakeAnswer::Addresses({"192.0.2.10"});
  const std::vector<std::string> apps = {"chrome.exe", "Telegram.exe"};
  for (auto _ : state) {
    // Each iteration gets a fresh state: the build writes the server addresses into it, and a
    // reused one would carry over the previous list.
    tovi::service::RuntimeConfigState engine{"Ethernet", {}};
    benchmark::DoNotOptimize(tovi::service::BuildRuntimeConfig(engine, ClientConfig(), "allow",
                                                               apps, lookup, fileSystem));
  }
}

BENCHMARK(ParseAndDump);
BENCHMARK(Rewrite);

// Keeps the time per iteration of each benchmark beside the usual console output.
class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        // The adjusted time is per iteration, in the run's time unit; both benchmarks keep the
        // default unit, so it cancels out in the ratio.
        perIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Indexing a missing name inserts 0, so a benchmark left out by a command-line filter is caught
  // below, before the division.
  const double plain = reporter.perIteration["ParseAndDump"];
  const double rewrite = reporter.perIteration["Rewrite"];
  if (plain <= 0 || rewrite <= 0) {
    std::printf("benchmarks did not run\n");
    return 1;
  }
  const double ratio = rewrite / plain;
  std::printf("rewrite / (parse + compact dump) = %.2f (limit %.1f)\n", ratio, kRatioLimit);
  // The limit itself passes: 500 against 100 gives 5.0 and exit code 0, while 510 gives 5.1 and
  // exit code 1.
  return ratio <= kRatioLimit ? 0 : 1;
}
