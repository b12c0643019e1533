// A program folder with the stand-in proxy core installed as `xray`, a ProgramData of its own,
// and the engine's environment pointing at both.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tovi/common/native_log.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/fake_processes.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/service/xray_engine.h"

namespace tovi::service::testing {

#ifdef _WIN32
inline constexpr const char* kCoreName = "xray.exe";
inline constexpr const char* kServiceName = "tovi_vpn_service.exe";
#else
inline constexpr const char* kCoreName = "xray";
inline constexpr const char* kServiceName = "tovi_vpn_service";
#endif

// One VLESS server given as an address, so that no name is looked up.
inline constexpr const char* kClientConfig =
    R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
    R"({"address":"192.0.2.10","port":443,"users":[{"encryption":"none","id":"u"}]}]},)"
    R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}]})";
// The same with the core's own error log switched on.
inline constexpr const char* kClientConfigWithErrorLog =
    R"({"log":{"loglevel":"warning"},"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
    R"({"address":"192.0.2.10","port":443,"users":[{"encryption":"none","id":"u"}]}]},)"
    R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}]})";
inline constexpr const char* kInterfaceAlias = "eth-test";

// The stand-in leaves the machine's TUN devices alone unless a test asks otherwise.
inline void SetStandInBehaviour(const std::string& behaviour) {
  const std::string value = behaviour.empty() ? "tun=skip" : "tun=skip," + behaviour;
#ifdef _WIN32
  _putenv_s("TOVI_STAND_IN_XRAY", value.c_str());
#else
  ::setenv("TOVI_STAND_IN_XRAY", value.c_str(), 1);
#endif
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class EngineSandbox {
 public:
  EngineSandbox(const std::filesystem::path& root, const std::filesystem::path& standIn)
      : programFolder_(root / "program"), dataFolder_(root / "data") {
    std::filesystem::create_directories(programFolder_);
    std::filesystem::create_directories(dataFolder_);
    if (!standIn.empty()) std::filesystem::copy_file(standIn, programFolder_ / kCoreName);
    fileSystem.executablePath = programFolder_ / kServiceName;
    fileSystem.programData = dataFolder_;
  }

  XrayEngineEnvironment Environment(
      std::chrono::milliseconds readinessTimeout = kXrayReadinessTimeout) {
    return {.fileSystem = fileSystem,
            .processes = processes,
            .nativeLog = nativeLog,
            .readinessTimeout = readinessTimeout};
  }

  const std::filesystem::path& ProgramFolder() const { return programFolder_; }
  std::filesystem::path RuntimeFolder() const { return dataFolder_ / "tovi-connect"; }
  std::filesystem::path RuntimeFile(std::string_view name) const { return RuntimeFolder() / name; }
  std::string NativeLogText() const { return ReadFile(RuntimeFile("runner_native.log")); }

  os::fake::FakeFileSystem fileSystem;
  os::fake::FakeProcesses processes;
  NativeLog nativeLog{fileSystem, os::SystemClock()};

 private:
  std::filesystem::path programFolder_;
  std::filesystem::path dataFolder_;
};

}  // namespace tovi::service::testing
