// The session through the real pipe and real client processes: the owner gate between two
// processes, the owner's death, the proxy core's death, and a long run of requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "pipe_server.h"
#include "request_cases.h"
#include "request_dispatcher.h"
#include "scripted_session.h"
#include "service_state.h"
#include "test_client.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "tovi/os/fake/win32_call_recorder.h"
#else
#include <unistd.h>
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;
using testing::ClientCopy;
using testing::RunTestClient;
using Steady = std::chrono::steady_clock;

using testing::kInUseReply;

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  while (!condition()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ServiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    name_ = "\\\\.\\pipe\\tovi_session_test_" + std::to_string(::GetCurrentProcessId());
    options_.name = os::PipeName(name_.begin(), name_.end());
#else
    ::setenv("TOVI_PROGRAMDATA", dir_.Path().c_str(), 1);
    name_ = (dir_.Path() / "run" / "pipe").string();
    options_.name = name_;
#endif
    auto engine = std::make_unique<testing::ScriptedEngine>();
    auto network = std::make_unique<testing::ScriptedNetwork>();
    engine_ = engine.get();
    network_ = network.get();
    state_.AttachNetwork(std::move(network));
    state_.AttachEngine(std::move(engine));
    ASSERT_EQ(state_.StopEvent().Create(), 0u);
    state_.MarkActive();
    server_ = std::async(std::launch::async,
                         [this] { RunPipeServer(dispatcher_, state_.StopEvent(), options_); });
  }
  void TearDown() override {
    state_.StopEvent().Set();
    server_.get();
  }
  std::string Log() {
    std::ifstream in(NativeLogDirectory() / kNativeLogFileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::future<testing::ClientRun> Owner(const std::string& lines, int stayMs) {
    return std::async(std::launch::async, [this, lines, stayMs] {
      return RunTestClient(ClientCopy::kTrusted, name_, lines, {"lines", std::to_string(stayMs)});
    });
  }

  os::fake::TempDir dir_;
  std::string name_;
  PipeServerOptions options_;
  // Time stands still: no idle stop during a long run.
  os::fake::FakeClock clock_;
  ServiceState state_{clock_};
  RequestDispatcher dispatcher_{state_};
  testing::ScriptedEngine* engine_ = nullptr;
  testing::ScriptedNetwork* network_ = nullptr;
  std::future<void> server_;
};

TEST_F(ServiceSessionTest, OwnerGateBetweenTwoProcessesAndCleanupWhenTheOwnerDies) {
  // The owner stays while the other client runs; a client process starts slowly under Wine.
  auto owner = Owner(
      "{\"method\":\"start\",\"args\":{\"config\":\"c\"}}\n{\"method\":\"runHelper\"}\n", 8000);
  ASSERT_TRUE(WaitFor([&] { return network_->applies.load() == 1; }, 10s));

  const auto other = RunTestClient(ClientCopy::kTrusted, name_,
                                   "{\"method\":\"stop\"}\n"
                                   "{\"method\":\"start\"}\n"
                                   "{\"method\":\"runHelper\",\"args\":{\"action\":\"stop\"}}\n"
                                   "{\"method\":\"logConnectionProbe\"}\n"
                                   "{\"method\":\"noSuchMethod\"}\n"
                                   "{\"method\":\"isRunning\"}\n"
                                   "{\"method\":\"tunnelState\"}\n"
                                   "{\"method\":\"trafficStats\"}\n",
                                   {"lines", "0"});
  const std::string inUse = std::string(kInUseReply) + "\n";
  EXPECT_EQ(
      other.output,
      inUse + inUse + inUse + inUse + inUse + "{\"ok\":true,\"result\":true}\n" +
          R"({"ok":true,"result":{"persistent":true,"present":true,"serviceVersion":2,"up":true}})"
          "\n"
          R"({"ok":true,"result":{"download_bytes":0,"upload_bytes":0}})"
          "\n");
  EXPECT_TRUE(engine_->running);
  EXPECT_EQ(engine_->starts.load(), 1);

  // The owner ends: the next watch turn, at most 250 ms later, ends the session.
  EXPECT_EQ(owner.get().exitCode, 0);
  const auto ended = Steady::now();
  ASSERT_TRUE(WaitFor([&] { return !engine_->running.load(); }, 2s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - ended);
  std::cout << "owner exit to clean-up: " << took.count() << " ms\n";
  EXPECT_LT(took, 400ms);
  EXPECT_EQ(network_->cleanups.load(), 1);
  EXPECT_NE(Log().find("VPN owner/engine exited; cleaning Windows routes"), std::string::npos);

  // Nobody owns the VPN now: another process may start it.
  EXPECT_EQ(RunTestClient(ClientCopy::kTrusted, name_, R"({"method":"start"})").output,
            R"({"ok":true,"result":true})");
}

TEST_F(ServiceSessionTest, ProxyCoreThatDiesEndsTheSessionWhileTheOwnerLives) {
  auto owner = Owner("{\"method\":\"start\"}\n{\"method\":\"runHelper\"}\n", 4000);
  ASSERT_TRUE(WaitFor([&] { return network_->applies.load() == 1; }, 10s));
  const int stopsBefore = engine_->stops.load();
  engine_->running = false;  // the proxy core exits on its own
  ASSERT_TRUE(WaitFor([&] { return engine_->stops.load() > stopsBefore; }, 1s));
  EXPECT_EQ(network_->cleanups.load(), 1);
  EXPECT_EQ(owner.get().exitCode, 0);
}

TEST_F(ServiceSessionTest, RoundTripOfIsRunningBesideABareSocketEcho) {
#ifdef _WIN32
  constexpr int kRoundTrips = 50;  // Wine's pipes are slow, more so under load
#else
  constexpr int kRoundTrips = 2000;
#endif
  const auto run = RunTestClient(ClientCopy::kTrusted, name_, R"({"method":"isRunning"})",
                                 {"bench", std::to_string(kRoundTrips)});
  ASSERT_EQ(run.exitCode, 0);
  std::cout << run.output;
}

#ifndef _WIN32
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Once the server has let the last client go: it closes a served connection at its next turn
// (within 50 ms of the hang-up), and just after a reply it still holds that client's process
// and the connection served before it. Unchanged across a pause longer than that turn.
std::size_t SettledDescriptors() {
  std::size_t count = OpenDescriptors();
  for (const auto deadline = Steady::now() + 3s; Steady::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t again = OpenDescriptors();
    if (again == count) break;
    count = again;
  }
  return count;
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ServiceSessionTest, TenThousandRequestsLeaveDescriptorsAndMemoryFlat) {
  constexpr int kWarmUp = 200;
  constexpr int kRequests = 10000;
  ASSERT_EQ(RunTestClient(ClientCopy::kTrusted, name_, R"({"method":"isRunning"})",
                          {"repeat", std::to_string(kWarmUp)})
                .exitCode,
            0);
  const std::size_t fdsBefore = SettledDescriptors();
  const long rssBefore = ResidentKilobytes();
  const auto started = Steady::now();
  ASSERT_EQ(RunTestClient(ClientCopy::kTrusted, name_, R"({"method":"isRunning"})",
                          {"repeat", std::to_string(kRequests)})
                .exitCode,
            0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  const std::size_t fdsAfter = SettledDescriptors();
  const long rssAfter = ResidentKilobytes();
  std::cout << kRequests << " requests in " << took.count() << " ms; open descriptors " << fdsBefore
            << " -> " << fdsAfter << "; resident " << rssBefore << " kB -> " << rssAfter << " kB\n";
  EXPECT_LE(fdsAfter, fdsBefore);
  EXPECT_LT(rssAfter - rssBefore, 1024);
}
#endif

#ifdef _WIN32
// The owner of a session is the process the client check opened as it connected, and that one
// handle is what the owner watch waits on: nothing opens the client again by its id, which by
// then may name another process.
TEST(ServiceSessionOwnerTest, OwnerIsTheProcessOpenedAsItConnected) {
  // Before the server runs: the recorder replaces the entries the pipe loop calls.
  os::fake::Win32CallRecorder recorder;
  const std::string name =
      "\\\\.\\pipe\\tovi_session_owner_" + std::to_string(::GetCurrentProcessId());
  PipeServerOptions options;
  options.name = os::PipeName(name.begin(), name.end());
  os::fake::FakeClock clock;
  ServiceState state{clock};
  auto engine = std::make_unique<testing::ScriptedEngine>();
  testing::ScriptedEngine& core = *engine;
  state.AttachNetwork(std::make_unique<testing::ScriptedNetwork>());
  state.AttachEngine(std::move(engine));
  ASSERT_EQ(state.StopEvent().Create(), 0u);
  state.MarkActive();
  RequestDispatcher dispatcher{state};
  auto server = std::async(std::launch::async,
                           [&] { RunPipeServer(dispatcher, state.StopEvent(), options); });

  // The client ends right after its answer; the watch then ends the session through the handle.
  const auto run =
      RunTestClient(ClientCopy::kTrusted, name, R"({"method":"start","args":{"config":"c"}})");
  EXPECT_EQ(run.output, R"({"ok":true,"result":true})");
  EXPECT_TRUE(WaitFor([&] { return core.starts.load() == 1 && !core.running.load(); }, 5s));
  state.StopEvent().Set();
  server.get();

  std::vector<os::fake::RecordedCall> opened;
  std::uint32_t client = 0;
  for (const auto& call : recorder.Calls()) {
    if (call.name == "GetNamedPipeClientProcessId" && client == 0) client = call.value;
    if (call.name == "OpenProcess") opened.push_back(call);
  }
  ASSERT_NE(client, 0u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].value, client);
  EXPECT_EQ(opened[0].size,
            static_cast<std::uint32_t>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE));
  EXPECT_FALSE(state.OwnerRecorded());
}
#endif

}  // namespace
}  // namespace tovi::service
