// The host's start as a user waits for it: from the exec of tovi_vpn to its first swapped frame
// (the host's own frame trace), with an empty shader cache (cold) and with the cache of an
// earlier start (warm), beside the same figures of a bare Qt Quick window with one rectangle
// started the same way in the same run, in turns. Each program runs in a network namespace
// without any link, on a virtual display of its own, with private home, configuration and cache
// folders: nothing reaches the backend or any other host. As root; skipped otherwise.
// A start with the warm cache lives on after its first frame until the cache folder has been
// still for a while: Mesa writes what it compiled from a thread of its own after the draw, and a
// start ended at its first frame would lose those entries, leaving the next "warm" start partly
// cold.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "virtual_display.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kHostProgram[] = TOVI_HOST_PROGRAM;
constexpr char kBareProgram[] = TOVI_BARE_WINDOW_PROGRAM;
constexpr int kRuns = 5;
constexpr double kGoal = 1.5;
// Fails only far beyond the goal: the machine is shared and its load moves the figures.
constexpr double kFailRatio = 3.0;
constexpr auto kFrameLimit = 60s;
// How long the cache folder stays unchanged before a warm start is ended, and the longest wait.
constexpr auto kCacheQuiet = 500ms;
constexpr auto kCacheLimit = 10s;
constexpr int kSkipped = 77;

// The first-frame time in the trace file, once it is there.
std::optional<std::int64_t> FirstFrame(const fs::path& trace) {
  std::ifstream in(trace);
  std::int64_t at = 0;
  std::string what;
  while (in >> at >> what) {
    if (what == "first-frame") return at;
  }
  return std::nullopt;
}

// The folder's files with their sizes and times, to notice a write.
using FolderState = std::vector<std::tuple<std::string, std::uintmax_t, fs::file_time_type>>;

FolderState StateOf(const fs::path& folder) {
  FolderState state;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) {
      state.emplace_back(it->path().string(), it->file_size(error), it->last_write_time(error));
    }
  }
  std::sort(state.begin(), state.end());
  return state;
}

// Until nothing in the folder has changed for kCacheQuiet, at most kCacheLimit.
void WaitUntilStill(const fs::path& folder) {
  const auto deadline = Steady::now() + kCacheLimit;
  FolderState state = StateOf(folder);
  auto stillSince = Steady::now();
  while (Steady::now() < deadline && Steady::now() - stillSince < kCacheQuiet) {
    std::this_thread::sleep_for(50ms);
    FolderState now = StateOf(folder);
    if (now != state) {
      state = std::move(now);
      stillSince = Steady::now();
    }
  }
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// Milliseconds from the exec to the first frame; none when the program drew none in time. With
// `keepCache` the program runs on until its cache is written.
std::optional<double> StartToFirstFrame(const char* program, const fs::path& home,
                                        const fs::path& cache, const std::string& display,
                                        const std::string& fonts, bool keepCache) {
  const fs::path trace = home / "frames.txt";
  fs::remove(trace);
  for (const char* folder : {"config", "data", "run"}) fs::create_directories(home / folder);
  fs::permissions(home / "run", fs::perms::owner_all);
  fs::create_directories(cache);
  std::vector<std::string> entries = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_CACHE_HOME=" + cache.string(),
      "MESA_SHADER_CACHE_DIR=" + (cache / "mesa").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "DISPLAY=" + display,
      "QT_QPA_PLATFORM=xcb",
      "FONTCONFIG_FILE=" + fonts,
      "TOVI_FRAME_TRACE_FILE=" + trace.string(),
      "TOVI_PROGRAMDATA=" + (home / "data").string(),
  };
  if (const char* path = std::getenv("PATH")) entries.push_back(std::string("PATH=") + path);
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string name = program;
  char* arguments[] = {name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const std::int64_t started = NowNs();
  const int spawned =
      posix_spawn(&child, program, &actions, nullptr, arguments, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  std::optional<std::int64_t> frame;
  const auto deadline = Steady::now() + kFrameLimit;
  while (!(frame = FirstFrame(trace)) && Steady::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = 0;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (child != 0) {
    if (frame && keepCache) WaitUntilStill(cache);
    ::kill(child, SIGTERM);
    int status = 0;
    const auto end = Steady::now() + 5s;
    while (::waitpid(child, &status, WNOHANG) == 0 && Steady::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
  if (!frame) return std::nullopt;
  return static_cast<double>(*frame - started) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("skipped: needs root for a network namespace of its own\n");
    return kSkipped;
  }
  // No link at all, loopback down: nothing the programs send leaves them.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("skipped: no network namespace\n");
    return kSkipped;
  }
  char name[] = "/tmp/tovi-start-benchmark.XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const fs::path folder = name;
  int result = 0;
  {
    tovi::tools::VirtualDisplay display(700, 1000);
    if (!display.Started()) {
      std::printf("no virtual display\n");
      fs::remove_all(folder);
      return 1;
    }
    const std::string fonts = tovi::tools::VirtualDisplay::PinFonts(folder.string());
    struct Program {
      const char* label;
      const char* path;
    };
    const Program programs[] = {{"host", kHostProgram}, {"bare window", kBareProgram}};
    std::map<std::string, std::vector<double>> times;
    int cold = 0;
    for (int run = -1; run < kRuns && result == 0; ++run) {
      for (const Program& program : programs) {
        const fs::path home = folder / program.label;
        // Warm: the cache of the earlier starts of the same program (the first run fills it).
        const std::optional<double> warm =
            StartToFirstFrame(program.path, home, folder / (std::string("cache-") + program.label),
                              display.Name(), fonts, true);
        const std::optional<double> coldStart =
            StartToFirstFrame(program.path, home, folder / ("cold-" + std::to_string(cold++)),
                              display.Name(), fonts, false);
        if (!warm || !coldStart) {
          std::printf("%s drew no first frame within %lld s\n", program.label,
                      static_cast<long long>(kFrameLimit.count()));
          result = 1;
          break;
        }
        if (run < 0) continue;
        times[std::string(program.label) + " warm"].push_back(*warm);
        times[std::string(program.label) + " cold"].push_back(*coldStart);
      }
    }
    if (result == 0) {
      const double hostWarm = Median(times["host warm"]);
      const double bareWarm = Median(times["bare window warm"]);
      const double hostCold = Median(times["host cold"]);
      const double bareCold = Median(times["bare window cold"]);
      std::printf(
          "exec to first swapped frame, medians of %d: host warm %.0f ms, cold %.0f ms; bare Qt "
          "Quick window warm %.0f ms, cold %.0f ms; ratio warm %.2f (goal <= %.1f), cold %.2f\n",
          kRuns, hostWarm, hostCold, bareWarm, bareCold, hostWarm / bareWarm, kGoal,
          hostCold / bareCold);
      if (hostWarm / bareWarm > kFailRatio) {
        std::printf("FAILED: warm ratio beyond %.1f\n", kFailRatio);
        result = 1;
      }
    }
  }
  fs::remove_all(folder);
  return result;
}
