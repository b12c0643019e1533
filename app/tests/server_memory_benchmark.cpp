// What a server list costs the application in a real window: the process's resident,
// proportional (PSS) and private anonymous memory with 0, 1000 and 10000 servers loaded by the
// home screen's start-up (fetched, parsed, kept and stored in its file), and the time
// a fresh load of 10000 servers takes (fetch, parse and the latency test; the stored copy is made
// and written beside them, on a worker and then in the GUI thread's turns). Each count runs
// in a process of its own, several times; the medians are printed beside their goals. Resident
// memory counts the shared software GL stack, so the goals are stated as PSS and private
// anonymous memory per server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_window_test.h"
#include "await_task.h"
#include "gui_process.h"
#include "process_events.h"
#include "services/server_latency.h"
#include "services/server_list.h"
#include "services/settings_preferences_store.h"
#include "tovi/app/build_settings.h"
#include "utils/trust_bundle.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiProcess;
using testing::ProcessEventsUntil;

// Set in the process that loads; its value is the number of servers.
constexpr char kServersVariable[] = "TOVI_MEMORY_BENCHMARK_SERVERS";
// The host's large-block threshold (its start sets it): measured as the host runs.
constexpr int kHostMapThreshold = 512 * 1024;
constexpr int kCounts[] = {0, 1000, 10000};
constexpr int kRuns = 3;
constexpr double kGoalKbPerServer = 3.0;
constexpr double kGoalLoadMs = 500;
// Fails only far beyond the goals, where the list stood before its records shared their texts
// and the load's freed memory went back (about 11 KB a server): the machine is shared and its
// load moves every figure, the load time most.
constexpr double kFailKbPerServer = 11.0;
constexpr double kFailLoadMs = 30 * kGoalLoadMs;
constexpr char kCountries[][12] = {"Germany", "Netherlands", "Finland", "France", "Sweden",
                                   "Poland",  "Austria",     "Canada",  "Japan",  "Brazil"};
constexpr char kFlags[][3] = {"DE", "NL", "FI", "FR", "SE", "PL", "AT", "CA", "JP", "BR"};

GuiProcess* gui = nullptr;

// Servers as the backend describes them: the identity, address and keys differ per server, the
// rest repeats as it does in a real list. The addresses are on loopback at a closed port, so
// the latency test's connects are refused at once.
std::string ServerListBody(int count) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    const int country = i % static_cast<int>(std::size(kCountries));
    char host[32];
    std::snprintf(host, sizeof host, "127.0.%d.%d", i / 250, i % 250 + 1);
    char key[48];
    std::snprintf(key, sizeof key, "pk%08dAbCdEfGhIjKlMnOpQrStUvWxYz0123456", i);
    char shortId[20];
    std::snprintf(shortId, sizeof shortId, "%08x", 0x1000000 + i * 7919);
    servers.push_back({{"id", i + 1},
                       {"name", std::string(kCountries[country]) + " " + std::to_string(i + 1)},
                       {"host", host},
                       {"port", 9},
                       {"type", "vless"},
                       {"cert_domain", "www.example.com"},
                       {"fingerprint", "chrome"},
                       {"public_key", key},
                       {"short_id", shortId},
                       {"country", kCountries[country]},
                       {"flag", kFlags[country]},
                       {"latency", 0},
                       {"server_Payment_type", "free"},
                       {"traffic_used", 0},
                       {"traffic_limit", 0},
                       {"available", true},
                       {"sni", "www.example.com"},
                       {"uuid", "00000000-0000-4000-8000-000000000001"},
                       {"ptype", "tcp"},
                       {"security", "reality"},
                       {"flow", "xtls-rprx-vision"},
                       {"encryption", "none"},
                       {"allow_fragment_fallback", true},
                       {"xhttp_enabled", false}});
  }
  return nlohmann::ordered_json{{"servers", servers}}.dump();
}

struct Memory {
  double rssKb = 0;
  double pssKb = 0;
  double anonKb = 0;
};

Memory ReadMemory() {
  QFile file(QStringLiteral("/proc/self/smaps_rollup"));
  Memory memory;
  if (!file.open(QIODevice::ReadOnly)) return memory;
  const QString text = QString::fromLatin1(file.readAll());
  const auto field = [&text](const char* name) {
    const QRegularExpression pattern(QStringLiteral("^%1:\\s+(\\d+) kB").arg(name),
                                     QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : 0.0;
  };
  memory.rssKb = field("Rss");
  memory.pssKb = field("Pss");
  memory.anonKb = field("Anonymous");
  return memory;
}

class ServerMemoryRun : public testing::AppWindowTest {
 protected:
  ServerMemoryRun() : AppWindowTest(*gui) {}
};

// One count in this process: the start-up loads the list, then a fresh load is timed.
TEST_F(ServerMemoryRun, LoadsTheList) {
  const char* counted = std::getenv(kServersVariable);
  if (counted == nullptr) GTEST_SKIP() << "run by the benchmark's main process";
  const int count = std::atoi(counted);
  // With its charset the fake backend sends the body as it is: compressing megabytes (Qt asks
  // for brotli) would time the test peer, not the application.
  std::string body = ServerListBody(count);
  // The fake backend runs in this process and keeps its reply: counted in every figure.
  std::printf("peer servers=%d body_kb=%.0f\n", count, static_cast<double>(body.size()) / 1024);
  backend_.SetReply("GET", "/api/vpn/servers",
                    tools::FakeReply{200, std::move(body), "application/json; charset=utf-8"});
  SignIn();
  const auto preferences = std::make_shared<SettingsPreferencesStore>();
  storedPreferences_ = preferences;
  const QFileInfo stored(preferences->filePath(QStringLiteral("cached_servers")));
  Start("theme_mode=light\nlanguage_code=en\nremember_me=true\n", {550, 932}, TimeScale{});
  VpnProvider& vpn = main_->holders().vpn();
  const auto loaded = [&] {
    const auto cache = vpn.serverList().serverCache();
    return cache && static_cast<int>(cache->size()) == count &&
           (count == 0 || QFileInfo(stored.filePath()).size() > 0);
  };
  ASSERT_TRUE(ProcessEventsUntil(loaded, 60s))
      << "cached " << (vpn.serverList().serverCache() ? vpn.serverList().serverCache()->size() : 0)
      << " of " << count << ", stored " << QFileInfo(stored.filePath()).size() << " bytes; state "
      << static_cast<int>(vpn.viewState()) << " " << vpn.errorText().toStdString();
  // Whatever the start-up still does (usage, the watchdog's first check) settles.
  ProcessEventsUntil([] { return false; }, 1500ms);
  const Memory memory = ReadMemory();
  std::printf("memory servers=%d rss_kb=%.0f pss_kb=%.0f anon_kb=%.0f\n", count, memory.rssKb,
              memory.pssKb, memory.anonKb);
  // What of it is the heap's free room (freed after the load, kept by the allocator).
  ::malloc_trim(0);
  const Memory trimmed = ReadMemory();
  std::printf("trimmed servers=%d rss_kb=%.0f pss_kb=%.0f anon_kb=%.0f\n", count, trimmed.rssKb,
              trimmed.pssKb, trimmed.anonKb);

  QElapsedTimer timer;
  timer.start();
  ServerList::Servers fresh = testing::Await(vpn.serverList()._fetchServersFresh());
  const double fetchMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  fresh = testing::Await(ServerLatency::testLatency(std::move(fresh)));
  const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  ASSERT_EQ(static_cast<int>(fresh.size()), count);
  std::printf("load servers=%d ms=%.1f fetch_ms=%.1f\n", count, ms, fetchMs);
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs each count in a process of its own, kRuns times, interleaved.
int Measure(const char* program) {
  std::map<int, std::vector<Memory>> memories;
  std::map<int, std::vector<double>> loads;
  std::map<int, std::vector<double>> fetches;
  std::map<int, double> peerKb;
  const QRegularExpression memoryLine(
      QStringLiteral("memory servers=(\\d+) rss_kb=(\\d+) pss_kb=(\\d+) anon_kb=(\\d+)"));
  const QRegularExpression loadLine(
      QStringLiteral("load servers=(\\d+) ms=([0-9.]+) fetch_ms=([0-9.]+)"));
  const QRegularExpression peerLine(QStringLiteral("peer servers=(\\d+) body_kb=(\\d+)"));
  for (int run = 0; run < kRuns; ++run) {
    for (const int count : kCounts) {
      QProcess child;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QString::fromLatin1(kServersVariable), QString::number(count));
      child.setProcessEnvironment(environment);
      child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      child.start(QString::fromLocal8Bit(program), {});
      if (!child.waitForFinished(180000) || child.exitCode() != 0) {
        std::printf("the run with %d servers failed:\n%s\n", count,
                    child.readAllStandardOutput().constData());
        return 1;
      }
      const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
      const QRegularExpressionMatch memory = memoryLine.match(output);
      const QRegularExpressionMatch load = loadLine.match(output);
      if (!memory.hasMatch() || !load.hasMatch()) {
        std::printf("the run with %d servers printed no figures:\n%s\n", count,
                    output.toLocal8Bit().constData());
        return 1;
      }
      memories[count].push_back({memory.captured(2).toDouble(), memory.captured(3).toDouble(),
                                 memory.captured(4).toDouble()});
      loads[count].push_back(load.captured(2).toDouble());
      fetches[count].push_back(load.captured(3).toDouble());
      peerKb[count] = peerLine.match(output).captured(2).toDouble();
    }
  }
  struct Medians {
    double rss, pss, anon;
  };
  std::map<int, Medians> medians;
  for (const int count : kCounts) {
    const auto pick = [&](double Memory::*field) {
      std::vector<double> values;
      for (const Memory& memory : memories[count]) values.push_back(memory.*field);
      return Median(values);
    };
    medians[count] = {pick(&Memory::rssKb), pick(&Memory::pssKb), pick(&Memory::anonKb)};
    std::printf(
        "%5d servers: resident %.1f MiB, proportional (PSS) %.1f MiB, private anonymous %.1f MiB "
        "(medians of %d processes)\n",
        count, medians[count].rss / 1024, medians[count].pss / 1024, medians[count].anon / 1024,
        kRuns);
  }
  const auto perServer = [&](double Medians::*field, int count) {
    return (medians[count].*field - medians[0].*field) / count;
  };
  for (const int count : {1000, 10000}) {
    std::printf(
        "per server with %d servers: resident %.2f KB, PSS %.2f KB, private anonymous %.2f KB; "
        "goal PSS and private anonymous <= %.1f KB\n",
        count, perServer(&Medians::rss, count), perServer(&Medians::pss, count),
        perServer(&Medians::anon, count), kGoalKbPerServer);
    std::printf(
        "  of which the fake backend's copy of its reply (a test peer in this process): %.2f KB\n",
        (peerKb[count] - peerKb[0]) / count);
  }
  const double loadMs = Median(loads[10000]);
  std::printf(
      "load of 10000 servers (fetch, parse, latency test; the stored copy beside them): %.0f ms "
      "median of %d; goal <= %.0f ms (1000 servers: %.0f ms); of it fetch and parse %.0f ms, the "
      "latency test "
      "%.0f ms\n",
      loadMs, kRuns, kGoalLoadMs, Median(loads[1000]), Median(fetches[10000]),
      loadMs - Median(fetches[10000]));
  // The machine is shared: its load moves the load time most.
  QFile loadAverage(QStringLiteral("/proc/loadavg"));
  if (loadAverage.open(QIODevice::ReadOnly)) {
    std::printf("machine load (1, 5, 15 minute averages) at the end: %s\n",
                loadAverage.readLine().trimmed().split(' ').mid(0, 3).join(' ').constData());
  }
  const double worst = std::max(perServer(&Medians::pss, 10000), perServer(&Medians::anon, 10000));
  if (worst > kFailKbPerServer || loadMs > kFailLoadMs) {
    std::printf("FAILED: far beyond the goal (%.1f KB a server, %.0f ms)\n", kFailKbPerServer,
                kFailLoadMs);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  if (std::getenv(tovi::app::kServersVariable) == nullptr) return tovi::app::Measure(argv[0]);
  // The allocator's setting that the host holds fixed from its start, process-wide.
  ::mallopt(M_MMAP_THRESHOLD, tovi::app::kHostMapThreshold);
  ::testing::InitGoogleTest(&argc, argv);
  tovi::app::testing::GuiProcess process(700, 1000, "app_server_memory_benchmark");
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
