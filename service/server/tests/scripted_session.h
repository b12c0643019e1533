// Scripted engine and network for the session and dispatcher tests: each call is counted and
// answers what the test set.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session_engine.h"
#include "session_network.h"

namespace tovi::service::testing {

// Stands in for the engine. Flags and counters are atomic, so a test may read or flip them while
// another thread drives the session. The mutex guards the recorded arguments; lastError and
// serverAddresses are returned without it, so set them before other threads call in.
class ScriptedEngine final : public SessionEngine {
 public:
  bool IsRunning() override { return running; }
  std::string StatusText() override { return running ? "VPN engine started by keloconnect" : ""; }
  std::string LastError() override { return lastError; }
  bool Start(const std::string& config, const std::string& appsFilterMode,
             const std::vector<std::string>& selectedApps) override {
    std::lock_guard lock(mutex);
    ++starts;
    startedConfig = config;
    startedMode = appsFilterMode;
    startedApps = selectedApps;
    // A failed start also clears running, even if an earlier start had set it.
    running = startSucceeds.load();
    return startSucceeds.load();
  }
  bool ApplyAppRules(const std::string& appsFilterMode,
                     const std::vector<std::string>& selectedApps) override {
    std::lock_guard lock(mutex);
    ++appliedRules;
    // Shares its fields with Start, so after a rules change they hold the newest rules and not
    // those of the start. They are recorded even when the answer is false.
    startedMode = appsFilterMode;
    startedApps = selectedApps;
    return applySucceeds;
  }
  bool Stop() override {
    ++stops;
    // A failed stop is counted but leaves running as it was, so the session still sees a live
    // engine.
    if (!stopSucceeds) return false;
    running = false;
    return true;
  }
  void SetInterfaceAlias(const std::string& value) override {
    std::lock_guard lock(mutex);
    alias = value;
  }
  std::vector<std::string> ServerAddresses() override { return serverAddresses; }

  std::atomic<bool> running{false};
  std::atomic<bool> startSucceeds{true};
  std::atomic<bool> applySucceeds{true};
  std::atomic<bool> stopSucceeds{true};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> appliedRules{0};
  std::string lastError;
  std::vector<std::string> serverAddresses{"203.0.113.7"};
  std::mutex mutex;
  std::string startedConfig;
  std::string startedMode;
  std::vector<std::string> startedApps;
  std::string alias;
};

// Stands in for the network; adapters and routes are never touched. Selection and cleanup write
// their own error text on failure, while for a failed ApplyRoutes the test has to set lastError.
class ScriptedNetwork final : public SessionNetwork {
 public:
  bool PrepareAdapter() override { return prepareSucceeds; }
  bool AdapterPresent() override { return present; }
  bool AdapterUp() override { return up; }
  std::pair<std::uint64_t, std::uint64_t> TrafficSinceBaseline() override {
    // Received comes first: the trafficStats reply gives it as download_bytes and sent as
    // upload_bytes.
    return {received, sent};
  }
  std::string PhysicalAlias() override { return "Ethernet"; }
  std::string LastError() override { return lastError; }
  void SetServerAddresses(std::vector<std::string> addresses) override {
    std::lock_guard lock(mutex);
    serverAddresses = std::move(addresses);
  }
  bool SelectPhysicalInterface() override {
    // Replaces any text the test had set; a later success does not clear it.
    if (!selectSucceeds) lastError = "No active physical IPv4 Internet interface";
    return selectSucceeds;
  }
  bool ApplyRoutes() override {
    ++applies;
    return applySucceeds;
  }
  bool Cleanup() override {
    // Counted before the outcome is known, so failed tries are included and retries can be
    // checked.
    ++cleanups;
    if (!cleanupSucceeds) lastError = "Windows VPN route/DNS cleanup failed";
    return cleanupSucceeds;
  }

  std::atomic<bool> prepareSucceeds{true};
  std::atomic<bool> present{true};
  std::atomic<bool> up{true};
  std::atomic<bool> selectSucceeds{true};
  std::atomic<bool> applySucceeds{true};
  std::atomic<bool> cleanupSucceeds{true};
  std::atomic<int> applies{0};
  std::atomic<int> cleanups{0};
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string lastError;
  std::mutex mutex;
  std::vector<std::string> serverAddresses;
};

}  // namespace tovi::service::testing
