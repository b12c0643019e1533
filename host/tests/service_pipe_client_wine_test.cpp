// The host's pipe client with the machine's own service manager and named pipe, against the
// service program installed in Wine's service manager from this program's folder. The service
// trusts only tovi_vpn in its own folder: this program carries that name beside a copy of the
// service and of the stand-in proxy core, and its copy tovi_vpn_other is the refused caller.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/host/service_pipe_client.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The copy under another name: sends {"method": <argument>} and prints the reply.
constexpr std::string_view kSendOption = "--send";
constexpr auto kReadTimeout = 30000ms;
constexpr char kClientConfig[] = R"({"outbounds":[{"protocol":"freedom","tag":"proxy"}]})";

// A program of this folder; cmd.exe drops the outer quotes of a quoted command line.
std::string CommandLine(std::string_view program, std::string_view arguments) {
  return "\"\"" + (ExecutableDirectory() / program).string() + "\" " + std::string(arguments) +
         "\"";
}

int RunService(std::string_view option) {
  return std::system(CommandLine("tovi_vpn_service.exe", option).c_str());
}

std::string RunOtherCopy(std::string_view method) {
  const std::string command =
      CommandLine("tovi_vpn_other.exe", std::string(kSendOption) + " " + std::string(method));
  std::string output;
  FILE* pipe = ::_popen(command.c_str(), "rb");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  ::_pclose(pipe);
  return output;
}

// The machine's named pipe, counting the pipe client's attempts to open it.
class CountingPipeClient final : public os::PipeClient {
 public:
  int opens = 0;

  os::WinError Open(const std::filesystem::path& name,
                    std::unique_ptr<os::PipeConnection>& out) override {
    ++opens;
    return os::SystemPipeClient().Open(name, out);
  }
  os::WinError WaitForInstance(const std::filesystem::path& name,
                               std::chrono::milliseconds timeout) override {
    return os::SystemPipeClient().WaitForInstance(name, timeout);
  }
};

// The machine's service manager, counting what the pipe client asks of it.
class CountingServiceManager final : public os::ServiceManagerClient {
 public:
  int opens = 0;
  int starts = 0;

  os::WinError Open(std::string_view name, bool forStart,
                    std::unique_ptr<os::ServiceControl>& out) override {
    ++opens;
    std::unique_ptr<os::ServiceControl> service;
    const os::WinError error = os::SystemServiceManagerClient().Open(name, forStart, service);
    if (error == os::kErrorSuccess) out = std::make_unique<Counted>(std::move(service), starts);
    return error;
  }

 private:
  class Counted final : public os::ServiceControl {
   public:
    Counted(std::unique_ptr<os::ServiceControl> service, int& starts)
        : service_(std::move(service)), starts_(starts) {}
    os::WinError QueryState(os::ServiceRunState& out) override { return service_->QueryState(out); }
    os::WinError Start() override {
      ++starts_;
      return service_->Start();
    }

   private:
    std::unique_ptr<os::ServiceControl> service_;
    int& starts_;
  };
};

os::ServiceRunState StateOf(os::ServiceManagerClient& services) {
  os::ServiceRunState state{};
  EXPECT_EQ(QueryVpnServiceState(services, state), os::kErrorSuccess);
  return state;
}

TEST(ServicePipeClientWineTest, StartsTheInstalledServiceOnceThenTalksToItDirectly) {
  // Wine 8 answers 124 (invalid level) to the non-crash failure-action flag; the service is
  // created all the same.
  const int installed = RunService("--install");
  ASSERT_TRUE(installed == 0 || installed == ERROR_INVALID_LEVEL) << installed;

  CountingPipeClient pipes;
  CountingServiceManager services;
  const ServicePipeSystem system{.pipes = pipes, .services = services};
  ASSERT_EQ(StateOf(services), os::ServiceRunState::kStopped);

  // Stopped: answered here, and nothing is started.
  EXPECT_EQ(SendServiceRequest(json{{"method", "isRunning"}}, kReadTimeout, system),
            json::parse(R"({"ok":true,"result":false})"));
  EXPECT_EQ(services.starts, 0);
  EXPECT_EQ(StateOf(services), os::ServiceRunState::kStopped);
  pipes.opens = 0;

  // "start" starts the service once and retries the pipe until it answers; the proxy core
  // beside the service reports ready.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SendServiceRequest(json{{"method", "start"}, {"args", {{"config", kClientConfig}}}},
                               kReadTimeout, system),
            json::parse(R"({"ok":true,"result":true})"));
  std::cout << "start through the service manager took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms, " << pipes.opens << " attempts to open the pipe\n";
  EXPECT_EQ(services.starts, 1);
  EXPECT_GE(pipes.opens, 2);
  EXPECT_EQ(StateOf(services), os::ServiceRunState::kRunning);

  // Running: the pipe answers at the first attempt, without the service manager.
  const int managerOpens = services.opens;
  pipes.opens = 0;
  EXPECT_EQ(SendServiceRequest(json{{"method", "isRunning"}}, kReadTimeout, system),
            json::parse(R"({"ok":true,"result":true})"));
  EXPECT_EQ(pipes.opens, 1);
  EXPECT_EQ(services.opens, managerOpens);
  EXPECT_EQ(services.starts, 1);

  EXPECT_EQ(
      RunOtherCopy("stop"),
      R"({"code":"PERMISSION_DENIED","message":"Unrecognized Windows VPN client","ok":false})");
  EXPECT_EQ(SendServiceRequest(json{{"method", "isRunning"}}, kReadTimeout, system),
            json::parse(R"({"ok":true,"result":true})"));

  EXPECT_EQ(SendServiceRequest(json{{"method", "stop"}}, kReadTimeout, system),
            json::parse(R"({"ok":true,"result":true})"));
  EXPECT_EQ(RunService("--uninstall"), 0);
  // A deleted service is only marked for deletion until its process has closed its handles,
  // which a loaded machine can take a while to do after the stop.
  os::ServiceRunState state{};
  os::WinError queried = os::kErrorSuccess;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((queried = QueryVpnServiceState(services, state)) == os::kErrorSuccess &&
         std::chrono::steady_clock::now() < deadline) {
    Sleep(50);
  }
  EXPECT_EQ(queried, os::kErrorServiceDoesNotExist);
  EXPECT_EQ(services.starts, 1);
}

}  // namespace
}  // namespace tovi::host

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == tovi::host::kSendOption) {
    const nlohmann::json reply =
        tovi::host::SendServiceRequest({{"method", argv[2]}}, tovi::host::kReadTimeout);
    std::cout << tovi::DumpCompactJson(reply) << std::flush;
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
