// The proxy-core supervisor: runs `xray` from the program folder with the runtime configuration
// rewritten for this machine, inside a job that kills it when the job (or the service) goes
// away, waits for it to announce that it started, and stops it with a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tovi/common/native_log.h"
#include "tovi/common/utf8_text.h"
#include "tovi/os/clock.h"
#include "tovi/os/file_system.h"
#include "tovi/os/name_lookup.h"
#include "tovi/os/process.h"
#include "tovi/service/runtime_config.h"

namespace tovi::service {

// The longest the start waits for the proxy core's start line.
inline constexpr std::chrono::milliseconds kXrayReadinessTimeout{15000};

// What the engine works with. The defaults are the machine's; tests swap in their own.
struct XrayEngineEnvironment {
  os::FileSystem& fileSystem = os::SystemFileSystem();
  os::Processes& processes = os::SystemProcesses();
  os::Clock& clock = os::SystemClock();
  os::NameLookup& nameLookup = os::SystemNameLookup();
  NativeLog& nativeLog = ProcessNativeLog();
  std::chrono::milliseconds readinessTimeout = kXrayReadinessTimeout;
};

// One per service process; only the service's working thread calls it.
class XrayEngine {
 public:
  // Deletes a runtime configuration that an earlier run left behind.
  explicit XrayEngine(XrayEngineEnvironment environment = {});
  XrayEngine(const XrayEngine&) = delete;
  XrayEngine& operator=(const XrayEngine&) = delete;
  ~XrayEngine();

  // False leaves the reason in LastError().
  bool Start(const std::string& clientConfig, const std::string& appsFilterMode,
             const std::vector<std::string>& selectedApps);
  // False while the proxy core survives its termination; a later Stop tries again.
  bool Stop();
  bool IsRunning();
  // The latest failure, else the tail of the proxy core's output (valid UTF-8).
  std::string LastError() const;
  std::string StatusText() const;
  // Restarts a running proxy core with new per-application rules; true when none runs.
  bool ApplyAppRules(const std::string& appsFilterMode,
                     const std::vector<std::string>& selectedApps);
  void SetInterfaceAlias(const std::string& alias);

  // The VPN servers' IPv4 addresses of the latest start, for the bypass routes.
  const std::vector<std::string>& ServerAddresses() const { return config_.serverAddresses; }
  const std::string& InterfaceAlias() const { return config_.interfaceAlias; }
  // The text the latest start wrote to the runtime configuration file.
  const std::string& RuntimeConfig() const { return runtimeConfig_; }
  std::uint32_t ProcessId() const;

  // True when the bytes of the file from the offset on hold "core: Xray " followed, later,
  // by " started".
  static bool LogReportsXrayStarted(const std::filesystem::path& path, std::uintmax_t offset);

 private:
  bool ExitCodeIsStillActive();
  // Failures are ignored: a folder that cannot be reached holds no configuration.
  void RemoveRuntimeConfig();
  void WaitForReadiness(const std::filesystem::path& runtimeFolder, std::uintmax_t errorLogOffset);

  XrayEngineEnvironment environment_;
  std::unique_ptr<os::Process> process_;
  std::unique_ptr<os::Job> job_;
  RuntimeConfigState config_;
  std::string clientConfig_;
  bool launched_ = false;
  Utf8Text lastError_;
  std::string statusText_;
  std::string runtimeConfig_;
};

}  // namespace tovi::service
