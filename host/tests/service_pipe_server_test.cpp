// The pipe client and the bridge against the service's own pipe server loop, over the machine's
// real pipe. This program carries the host's file name, so the loop's client check admits it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pipe_server.h"
#include "request_dispatcher.h"
#include "scripted_session.h"
#include "service_state.h"
#include "this_program.h"
#include "tovi/common/service_protocol.h"
#include "tovi/host/service_pipe_client.h"
#include "tovi/host/vpn_service_bridge.h"
#include "tovi/os/fake/fake_service_manager_client.h"
#include "tovi/os/fake/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The service's side of each request: records them, checks none overlap, holds "start" until
// released, lets "slow" answer late.
class Session final : public service::PipeSession {
 public:
  // Owner tracking and failure handling are inert here; Dispatch is the one hook with behaviour.
  bool WatchOwnerAndCheckIdle() override { return false; }
  bool OwnerRecorded() const override { return false; }
  void StopSessionAfterFailure(std::uint32_t) override {}
  // The reply's result is the method's own name, so a test can tell from an answer which request
  // it belongs to.
  json Dispatch(const json& request, std::uint32_t) override {
    // fetch_add returns the count before this request: 0 when it is alone, 1 when another one is
    // still inside Dispatch.
    EXPECT_EQ(inFlight.fetch_add(1), 0) << "requests overlap";
    const std::string method = request.at("method").get<std::string>();
    {
      std::unique_lock lock(mutex);
      // Recorded before "start" blocks, so WaitFor(1) can return while that request is still held.
      methods.push_back(method);
      arrived.notify_all();
      // The wait gives up the mutex while it blocks, so WaitFor, Methods and Release can still
      // take it. `released` is not reset: after Release a further "start" passes straight through.
      if (method == "start") releasedSignal.wait(lock, [&] { return released; });
    }
    // Sleeps without the lock. 1500 ms outlasts the 1000 ms read timeout of LateReplyTimesOut.
    if (method == "slow") std::this_thread::sleep_for(1500ms);
    inFlight.fetch_sub(1);
    // Carries neither code nor message, so the ones a test sees for "fail" were filled in on the
    // client's side.
    if (method == "fail") return json{{"ok", false}};
    return BuildOkReply(method);
  }

  // Gives up after 5 s without reporting it; the caller's later expectations have to show that a
  // request did not arrive.
  void WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 5s, [&] { return methods.size() >= count; });
  }
  // May be called more than once: TearDown calls it even when the test already has.
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    releasedSignal.notify_all();
  }
  // Returns a copy made under the lock, since the loop's thread may append while the test
  // compares.
  std::vector<std::string> Methods() {
    std::lock_guard lock(mutex);
    return methods;
  }

  std::atomic<int> inFlight{0};
  std::mutex mutex;
  std::condition_variable arrived;
  std::condition_variable releasedSignal;
  std::vector<std::string> methods;
  bool released = false;
};

// One completed call. `kind` tells which callback ran; an error has a null value, a success has an
// empty code and message.
struct Answer {
  std::string kind;
  json value;
  std::string code;
  std::string message;
};

// Appends to the fixture's list without a lock, so results have to be completed on the test's
// thread, which Deliver does. The list must outlive the bridge that owns these objects.
class RecordedResult final : public VpnPendingResult {
 public:
  RecordedResult(std::vector<Answer>& answers) : answers_(answers) {}
  void Success(const json& value) override { answers_.push_back({"success", value, {}, {}}); }
  void Error(const std::string& code, const std::string& message) override {
    answers_.push_back({"error", nullptr, code, message});
  }
  void NotImplemented() override { answers_.push_back({"notImplemented", nullptr, {}, {}}); }

 private:
  std::vector<Answer>& answers_;
};

class ServicePipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stop.Create(), os::kErrorSuccess);
    // The service runs: until its loop has the pipe up, the client tries again.
    services.state = os::ServiceRunState::kRunning;
#ifdef _WIN32
    // The process id keeps test programs that run at the same time off each other's pipe.
    options.name = L"\\\\.\\pipe\\tovi-host-test-" + std::to_wstring(::GetCurrentProcessId());
#else
    options.name = (dir.Path() / "pipe").string();
#endif
    // Started last, because the loop's thread uses the stop event and the options from its first
    // moment.
    server = std::async(std::launch::async,
                        [this] { service::RunPipeServer(LoopSession(), stop, options); });
  }
  // Chooses what the loop serves. It is called from SetUp's thread, after the derived constructor
  // has finished, so the override in ServiceDispatcherTest is reached.
  virtual service::PipeSession& LoopSession() {
    return session;
  }
  void TearDown() override {
    // Must come before the wait below: a "start" still held in Dispatch would keep the loop from
    // ending, and get() would block forever.
    session.Release();
    stop.Set();
    server.get();
  }

  // Blocks until the reply or the timeout. The server runs inside this test program, so this
  // program is also named as the service program.
  json Send(const json& request, std::chrono::milliseconds readTimeout) {
    return SendServiceRequest(request, readTimeout,
                              ServicePipeSystem{.services = services,
                                                .pipeName = std::filesystem::path(options.name),
                                                .serviceProgram = testing::ThisProgram()});
  }

  // Wires the bridge to the fixture: completions are posted to `queue` in place of a window's
  // message queue, the second function drains that queue, and the third sends over the real pipe.
  std::unique_ptr<VpnServiceBridge> MakeBridge() {
    return std::make_unique<VpnServiceBridge>(
        [this](VpnBridgeCompletion* record) {
          std::lock_guard lock(queueMutex);
          queue.push_back(reinterpret_cast<std::uintptr_t>(record));
          queued.notify_all();
          return true;
        },
        [this] { Deliver(0ms); },
        [this](const json& request, std::chrono::milliseconds timeout) {
          return Send(request, timeout);
        });
  }
  // The UI thread's turn: delivers what was posted, waiting up to `wait` for the first.
  void Deliver(std::chrono::milliseconds wait) {
    std::unique_lock lock(queueMutex);
    // With a wait of 0 ms this only looks: an empty queue returns at once.
    queued.wait_for(lock, wait, [&] { return !queue.empty(); });
    while (!queue.empty()) {
      const std::uintptr_t record = queue.front();
      queue.pop_front();
      // Delivered without the lock, so a completion posted meanwhile does not block on this
      // thread. The record has already left the queue and cannot be delivered twice.
      lock.unlock();
      DeliverVpnCompletion(kVpnCompletionMessage, record);
      lock.lock();
    }
  }
  void DeliverUntil(std::size_t count) {
    // Stops after 10 s even when answers are missing, so callers check the size before they index.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answers.size() < count && std::chrono::steady_clock::now() < deadline) Deliver(100ms);
  }

  os::fake::TempDir dir;
  os::Event stop;
  service::PipeServerOptions options;
  // Declared before `server`, so it is still alive when the future is destroyed.
  Session session;
  std::future<void> server;
  os::fake::FakeServiceManagerClient services;
  std::vector<Answer> answers;
  std::mutex queueMutex;
  std::condition_variable queued;
  std::deque<std::uintptr_t> queue;
};

TEST_F(ServicePipeServerTest, CallsArriveInOrderOneAtATime) {
  auto bridge = MakeBridge();
  // All four are submitted before anything is delivered, so they pile up in the bridge; the
  // failing third must not hold back the fourth.
  for (const char* method : {"isRunning", "status", "fail", "trafficStats"}) {
    bridge->Submit(json{{"method", method}, {"args", json::object()}},
                   std::make_unique<RecordedResult>(answers));
  }
  DeliverUntil(4);
  EXPECT_EQ(session.Methods(),
            (std::vector<std::string>{"isRunning", "status", "fail", "trafficStats"}));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].value, "isRunning");
  EXPECT_EQ(answers[2].code, "NATIVE_FAILURE");
  EXPECT_EQ(answers[2].message, "Windows VPN operation failed");
  EXPECT_EQ(answers[3].value, "trafficStats");
}

TEST_F(ServicePipeServerTest, ClosingDuringSlowStartWaitsAndAnswersItFirst) {
  auto bridge = MakeBridge();
  bridge->Submit(json{{"method", "start"}, {"args", json::object()}},
                 std::make_unique<RecordedResult>(answers));
  bridge->Submit(json{{"method", "isRunning"}}, std::make_unique<RecordedResult>(answers));
  // Makes sure "start" has reached the service before closing begins; otherwise it could be
  // cancelled like the call behind it.
  session.WaitFor(1);
  auto releaser = std::async(std::launch::async, [&] {
    // Gives the stop below time to be waiting already when "start" is let go.
    std::this_thread::sleep_for(300ms);
    session.Release();
  });
  // No DeliverUntil follows: both answers must have been delivered by the time this returns.
  StopVpnServiceBridge(*bridge);
  releaser.get();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value, "start");
  EXPECT_EQ(answers[1].code, "CANCELLED");
  EXPECT_EQ(answers[1].message, "Windows app is closing");
  // The cancelled "isRunning" never reached the service.
  EXPECT_EQ(session.Methods(), std::vector<std::string>{"start"});
}

TEST_F(ServicePipeServerTest, LateReplyTimesOut) {
  // The reply would come after 1500 ms, the client stops reading after 1000 ms, and the timeout
  // comes back as an ordinary failure reply.
  EXPECT_EQ(Send(json{{"method", "slow"}}, 1000ms),
            (json{{"code", "TIMEOUT"},
                  {"message", "zuroririzad pipe operation failed. Error=1460"},
                  {"ok", false}}));
}

TEST_F(ServicePipeServerTest, RequestAtTheLimitIsAnswered) {
  // The request's compact form with an empty config, keys in the sorted order json writes them. It
  // is 37 bytes, so 262107 'x' characters bring the whole request to exactly 262144.
  const std::string frame = R"({"args":{"config":""},"method":"big"})";
  const json request{{"method", "big"},
                     {"args", {{"config", std::string(262144 - frame.size(), 'x')}}}};
  EXPECT_EQ(Send(request, 3000ms), (json{{"ok", true}, {"result", "big"}}));
}

// The same road to the service's own dispatcher, its engine and network scripted.
class ServiceDispatcherTest : public ServicePipeServerTest {
 protected:
  ServiceDispatcherTest() {
#ifndef _WIN32
    ::setenv("TOVI_PROGRAMDATA", dir.Path().c_str(), 1);
#endif
    // Scripted parts stand in for the real network and engine, so the dispatcher runs its own code
    // without touching the machine.
    state.AttachNetwork(std::make_unique<service::testing::ScriptedNetwork>());
    state.AttachEngine(std::make_unique<service::testing::ScriptedEngine>());
    EXPECT_EQ(state.StopEvent().Create(), os::kErrorSuccess);
    state.MarkActive();  // as the service main does once it runs: the idle stop is 60 s away
  }
  service::PipeSession& LoopSession() override {
    return dispatcher;
  }

  // Declared before the dispatcher, which is built from a reference to it and so must be destroyed
  // first.
  service::ServiceState state;
  service::RequestDispatcher dispatcher{state};
};

TEST_F(ServiceDispatcherTest, ServiceRepliesBecomeAnswers) {
  auto bridge = MakeBridge();
  const std::vector<json> calls = {
      {{"method", "isRunning"}, {"args", json::object()}},
      {{"method", "getXrayVersion"}, {"args", json::object()}},
      {{"method", "noSuchMethod"}, {"args", json::object()}},
      {{"method", "runHelper"}, {"args", {{"action", "status"}, {"timeoutMs", "500"}}}},
      {{"method", "tunnelState"}, {"args", json::object()}},
  };
  // Answers are matched by position below, which relies on the bridge keeping the order of
  // submission.
  for (const json& call : calls) bridge->Submit(call, std::make_unique<RecordedResult>(answers));
  DeliverUntil(calls.size());
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0].value, false);
  EXPECT_EQ(answers[1].value, "Bundled Xray (Windows service)");
  // An unknown method arrives as its own kind of answer, not as an error.
  EXPECT_EQ(answers[2].kind, "notImplemented");
  // The service's helper record, handed on as it came.
  EXPECT_EQ(answers[3].kind, "success");
  EXPECT_EQ(answers[3].value.at("timedOut"), false);
  EXPECT_EQ(answers[4].value,
            (json{{"persistent", true}, {"present", true}, {"serviceVersion", 2}, {"up", true}}));
}

}  // namespace
}  // namespace tovi::host
