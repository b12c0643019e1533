/*
 * Sends requests to the dispatcher over a ServiceState whose engine and network are scripted, and
 * compares the compact JSON text of the replies. Most cases parse the request and dispatch it
 * directly, so an exception reaches the test; those that go through HandleServiceRequest pass raw
 * text and get a NATIVE_FAILURE reply instead. A case sets flags on the scripted parts, sends
 * requests under its own process id or another one, then reads the session state, the scripts'
 * counters or the native log. Time comes from a fake clock, so idle limits pass without waiting.
 */
#include "request_dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "request_cases.h"
#include "scripted_session.h"
#include "service_request.h"
#include "service_state.h"
#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/os/fake/fake_clock.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/os/peer_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tovi::service {
namespace {

using namespace std::chrono_literals;

std::uint32_t OwnPid() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// Another process id that exists: the parent's on Linux; on Windows any other live id works
// for the gate, which compares ids only.
constexpr std::uint32_t kOtherPid = 1;

// Members are declared in the order they depend on each other: dispatcher_ is built from state_,
// and state_ from clock_. Destruction runs the other way, so neither outlives what it was built
// from.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    ::setenv("TOVI_PROGRAMDATA", dir_.Path().c_str(), 1);
#endif
    auto engine = std::make_unique<testing::ScriptedEngine>();
    auto network = std::make_unique<testing::ScriptedNetwork>();
    // Taken before the moves below empty the unique pointers. The tests steer and inspect the
    // scripts through these while state_ holds the objects.
    engine_ = engine.get();
    network_ = network.get();
    state_.AttachNetwork(std::move(network));
    state_.AttachEngine(std::move(engine));
    // A failed assertion in SetUp makes gtest skip the test body, so no case runs without the
    // event that the idle stop sets.
    ASSERT_EQ(state_.StopEvent().Create(), 0u);
  }

  // Hands state_ straight to DispatchPipeRequest, so exceptions from parsing or dispatch are not
  // turned into replies here. nlohmann::json keeps object keys sorted, which is why the expected
  // texts list code, message, ok in that order whatever order the reply was filled in.
  std::string Call(const std::string& request, std::uint32_t pid = OwnPid()) {
    return DumpCompactJson(DispatchPipeRequest(state_, nlohmann::json::parse(request), pid));
  }
  // A log that does not exist reads as an empty string, so a check that some text is absent needs
  // another check that expected text is present. Binary mode keeps line ends as they were written.
  std::string NativeLog() {
    std::ifstream in(NativeLogDirectory() / kNativeLogFileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  os::fake::TempDir dir_;
  os::fake::FakeClock clock_;
  ServiceState state_{clock_};
  RequestDispatcher dispatcher_{state_};
  testing::ScriptedEngine* engine_ = nullptr;
  testing::ScriptedNetwork* network_ = nullptr;
};

using testing::kInUseReply;

TEST_F(DispatcherTest, QueriesAnswerWithoutAnOwner) {
  // Differs from the script's default of true, so the "up":false expected below must have come
  // from the adapter.
  network_->up = false;
  network_->received = 12;
  network_->sent = 34;
  for (const auto& c : testing::kQueriesWithoutAnOwner) {
    EXPECT_EQ(Call(c.request), c.reply) << c.request;
  }
  EXPECT_EQ(
      Call(R"({"method":"tunnelState"})"),
      R"({"ok":true,"result":{"persistent":true,"present":true,"serviceVersion":2,"up":false}})");
  EXPECT_EQ(Call(R"({"method":"trafficStats"})"),
            R"({"ok":true,"result":{"download_bytes":12,"upload_bytes":34}})");
}

TEST_F(DispatcherTest, StartRecordsTheOwnerAndTheGateRefusesOthers) {
  EXPECT_EQ(Call(R"({"method":"start","args":{"config":"a","selected_apps":["x.exe"]}})"),
            R"({"ok":true,"result":true})");
  // The owner is the pid passed with the request; nothing in the request text names it.
  EXPECT_EQ(state_.OwnerPid(), OwnPid());
  EXPECT_EQ(engine_->startedConfig, "a");
  // The request gave no apps_filter_mode, so this is the default.
  EXPECT_EQ(engine_->startedMode, "allow");
  EXPECT_EQ(engine_->startedApps, std::vector<std::string>{"x.exe"});
  // This text comes from the scripted network's PhysicalAlias, which shows that the start passes
  // the selected interface on to the engine.
  EXPECT_EQ(engine_->alias, "Ethernet");
  for (const char* request : testing::kGatedRequests) {
    EXPECT_EQ(Call(request, kOtherPid), kInUseReply) << request;
  }
  // The gated list contains a start as well; a count still at 1 shows that the refused one never
  // reached the engine.
  EXPECT_EQ(engine_->starts.load(), 1);
  EXPECT_EQ(Call(R"({"method":"isRunning"})", kOtherPid), R"({"ok":true,"result":true})");
  EXPECT_EQ(Call(R"({"method":"getLastNativeResponse"})", kOtherPid),
            R"({"ok":true,"result":"VPN engine started by keloconnect"})");
  EXPECT_EQ(Call(R"({"method":"stop"})"), R"({"ok":true,"result":true})");
  EXPECT_EQ(state_.OwnerPid(), 0u);
  EXPECT_FALSE(engine_->running);
}

// config_data wins over config when both are given. The session is not stopped between cases: the
// owner's repeated start reaches the engine again. The last case shows this, since the case before
// it left "d" and an empty string is expected.
TEST_F(DispatcherTest, StartArgumentsAndTheirDefaults) {
  const struct {
    const char* args;
    const char* config;
  } cases[] = {
      {R"({"config":"c"})", "c"},
      {R"({"config":"c","config_data":"d"})", "d"},
      {R"({"config_data":"d"})", "d"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    Call(std::string(R"({"method":"start","args":)") + c.args + "}");
    EXPECT_EQ(engine_->startedConfig, c.config) << c.args;
  }
  Call(R"({"method":"start","args":{"apps_filter_mode":"block"}})");
  EXPECT_EQ(engine_->startedMode, "block");
}

// The engine's LastError becomes the message of the reply. Both the recorded pid and the opened
// owner process must be gone afterwards, or a client that never got a VPN would keep the others
// out.
TEST_F(DispatcherTest, FailedStartStopsTheSessionAndReleasesTheOwner) {
  engine_->startSucceeds = false;
  engine_->lastError = "Xray exited during startup";
  EXPECT_EQ(Call(R"({"method":"start","args":{}})"),
            R"({"code":"START_FAILED","message":"Xray exited during startup","ok":false})");
  EXPECT_EQ(state_.OwnerPid(), 0u);
  EXPECT_FALSE(state_.OwnerProcessOpen());
}

// The process the client check held is closed by the pipe loop once the reply has gone: it
// comes back after its own request, unless the start it sent made it the owner, and no later
// request takes over one that was not handed back.
TEST_F(DispatcherTest, HeldClientComesBackUnlessItsStartMadeItTheOwner) {
  const auto held = [] {
    os::PeerProcess process;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // has to return the process.
    EXPECT_EQ(process.Open(OwnPid(), os::PeerProcess::Access::kQueryAndSynchronize), 0u);
    return process;
  };
  // HoldClient, Dispatch and ReleaseHeldClient have to meet in one dispatcher object, so this goes
  // through dispatcher_ and not through Call, which passes only the state.
  const auto dispatch = [this](const char* request) {
    return DumpCompactJson(dispatcher_.Dispatch(nlohmann::json::parse(request), OwnPid()));
  };
  dispatcher_.HoldClient(OwnPid(), held());
  EXPECT_EQ(dispatch(R"({"method":"isRunning"})"), R"({"ok":true,"result":false})");
  EXPECT_TRUE(dispatcher_.ReleaseHeldClient().Valid());
  // Releasing hands the process out once; a second call has nothing left to give.
  EXPECT_FALSE(dispatcher_.ReleaseHeldClient().Valid());

  dispatcher_.HoldClient(OwnPid(), held());
  EXPECT_EQ(dispatch(R"({"method":"isRunning"})"), R"({"ok":true,"result":false})");
  // Not handed back: the start opens its owner anew.
  EXPECT_EQ(dispatch(R"({"method":"start","args":{}})"), R"({"ok":true,"result":true})");
  EXPECT_TRUE(state_.OwnerProcessOpen());
  // Still valid although the start succeeded: the held process belonged to the isRunning request
  // before it, so the start did not take it.
  EXPECT_TRUE(dispatcher_.ReleaseHeldClient().Valid());
  EXPECT_EQ(dispatch(R"({"method":"stop"})"), R"({"ok":true,"result":true})");

  dispatcher_.HoldClient(OwnPid(), held());
  EXPECT_EQ(dispatch(R"({"method":"start","args":{}})"), R"({"ok":true,"result":true})");
  EXPECT_TRUE(state_.OwnerProcessOpen());
  // Here the start is the first request after the hold, so the held process became the owner's and
  // there is nothing to give back.
  EXPECT_FALSE(dispatcher_.ReleaseHeldClient().Valid());
}

TEST_F(DispatcherTest, StartFailuresBeforeTheEngine) {
  network_->selectSucceeds = false;
  EXPECT_EQ(
      Call(R"({"method":"start"})"),
      R"({"code":"LOCAL_NETWORK_FAILED","message":"No active physical IPv4 Internet interface","ok":false})");
  // Restored so that the starts below cannot fail on the interface selection again.
  network_->selectSucceeds = true;
  // A client whose process cannot be opened cannot own the VPN.
  EXPECT_EQ(Call(R"({"method":"start"})", 0xFFFFFFF0u),
            R"({"code":"START_FAILED","message":"Cannot supervise VPN app lifetime","ok":false})");
  EXPECT_EQ(state_.OwnerPid(), 0u);
  // Routes of an earlier session that cannot be removed.
  ASSERT_TRUE(state_.ApplyRoutes());
  // The direct ApplyRoutes above left a cleanup owed. A start has to settle it first, and with the
  // cleanup failing it gives up instead of starting over old routes.
  network_->cleanupSucceeds = false;
  EXPECT_EQ(
      Call(R"({"method":"start"})"),
      R"({"code":"START_FAILED","message":"Previous Windows routes could not be removed","ok":false})");
  // Covers the three refusals together: none of them got as far as the engine.
  EXPECT_EQ(engine_->starts.load(), 0);
}

TEST_F(DispatcherTest, WrongArgumentTypesRaiseAfterTheOwnerWasRecorded) {
  EXPECT_THROW(Call(R"({"method":"start","args":{"selected_apps":[1]}})"),
               nlohmann::json::type_error);
  EXPECT_EQ(state_.OwnerPid(), OwnPid());  // the pipe loop's session stop releases it
  // Call has no failure handling around the dispatch, so the test makes the session stop itself.
  EXPECT_TRUE(state_.StopVpnSession());
  EXPECT_EQ(state_.OwnerPid(), 0u);
  // An array is no object to look a key up in, which raises type_error. Below, a missing method
  // raises out_of_range, while a method that is present but null raises type_error.
  EXPECT_THROW(Call(R"({"method":"logConnectionProbe","args":[]})"), nlohmann::json::type_error);
  EXPECT_THROW(Call(R"({"args":{}})"), nlohmann::json::out_of_range);
  EXPECT_THROW(Call(R"({"method":null})"), nlohmann::json::type_error);
  // A method that reads no argument works with any args.
  EXPECT_EQ(Call(R"({"method":"stop","args":5})"), R"({"ok":true,"result":true})");
}

// Builds a request with the given number of nested arrays in args. The surrounding object adds one
// level: NestedArgs(2) ends in "args":[[]]} and is three levels deep.
std::string NestedArgs(int levels) {
  return R"({"method":"isRunning","args":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}";
}

TEST_F(DispatcherTest, DeeplyNestedArgsAreReadInPlace) {
  // Deeper than the stack would take a copy of: 130000 levels fill a request on Linux; the
  // Windows build's main thread has 2 MB.
#ifdef _WIN32
  constexpr int kLevels = 20000;
#else
  constexpr int kLevels = 130000;
#endif
  // Parsed here and dispatched directly, past the nesting bound HandleServiceRequest puts on
  // request text, so the dispatcher itself has to cope with the depth.
  const nlohmann::json request = nlohmann::json::parse(NestedArgs(kLevels));
  EXPECT_EQ(DumpCompactJson(DispatchPipeRequest(state_, request, OwnPid())),
            R"({"ok":true,"result":false})");
}

// The bound is 100 levels: NestedArgs(99) makes 99 + 1 = 100 and is answered, NestedArgs(100)
// makes 101 and is refused. The string case holds 200 brackets and then an escaped quote, which
// does not end the string.
TEST_F(DispatcherTest, RequestsNestedPastTheBoundAreRefusedBeforeTheyAreParsed) {
  // The request object itself is one level.
  EXPECT_EQ(DumpCompactJson(HandleServiceRequest(dispatcher_, NestedArgs(99), OwnPid())),
            R"({"ok":true,"result":false})");
  // Brackets inside strings do not count.
  EXPECT_EQ(
      DumpCompactJson(HandleServiceRequest(
          dispatcher_,
          R"({"method":"isRunning","args":{"s":")" + std::string(200, '[') + R"(\""}})", OwnPid())),
      R"({"ok":true,"result":false})");
  const std::string tooDeep =
      R"({"code":"NATIVE_FAILURE","message":"Request is nested too deeply","ok":false})";
  EXPECT_EQ(DumpCompactJson(HandleServiceRequest(dispatcher_, NestedArgs(100), OwnPid())), tooDeep);
  EXPECT_EQ(DumpCompactJson(HandleServiceRequest(dispatcher_, NestedArgs(130000), OwnPid())),
            tooDeep);
}

TEST_F(DispatcherTest, AnotherClientsFailedRequestLeavesTheOwnersSessionAlone) {
  Call(R"({"method":"start"})");
  // A runHelper without args applies the routes, so there is something a wrong cleanup would take
  // away.
  Call(R"({"method":"runHelper"})");
  const std::string badRequests[] = {"not json", R"({"args":{}})", R"({"method":7})",
                                     NestedArgs(100)};
  for (const std::string& request : badRequests) {
    const nlohmann::json reply = HandleServiceRequest(dispatcher_, request, kOtherPid);
    EXPECT_EQ(reply.at("code"), "NATIVE_FAILURE") << request;
    EXPECT_EQ(state_.OwnerPid(), OwnPid()) << request;
  }
  EXPECT_TRUE(engine_->running);
  EXPECT_TRUE(state_.RoutesActive());
  // Zero cleanups shows that the routes were left alone throughout, not removed and applied again.
  EXPECT_EQ(network_->cleanups.load(), 0);
  // The owner's own failed request ends its session.
  EXPECT_EQ(HandleServiceRequest(dispatcher_, "not json", OwnPid()).at("code"), "NATIVE_FAILURE");
  EXPECT_EQ(state_.OwnerPid(), 0u);
  EXPECT_FALSE(engine_->running);
  EXPECT_FALSE(state_.RoutesActive());
}

TEST_F(DispatcherTest, FailedRequestWithoutAnOwnerRunsTheOwedCleanup) {
  // Set directly, without a start, to get a running engine that nobody owns. With the engine
  // stopped, runHelper would answer "VPN engine is not running" and apply no routes.
  engine_->running = true;
  Call(R"({"method":"runHelper"})", kOtherPid);
  ASSERT_TRUE(state_.RoutesActive());
  // With no owner there is no session of someone else to protect, so even a stranger's failed
  // request stops the engine and removes the routes.
  EXPECT_EQ(HandleServiceRequest(dispatcher_, "not json", kOtherPid).at("code"), "NATIVE_FAILURE");
  EXPECT_FALSE(state_.RoutesActive());
  EXPECT_FALSE(engine_->running);
}

TEST_F(DispatcherTest, ProbeLinesAreLimitedTo512BytesAndLoggedOnOneLine) {
  EXPECT_EQ(Call(R"({"method":"logConnectionProbe","args":{"message":")" + std::string(512, 'p') +
                 R"("}})"),
            R"({"ok":true,"result":true})");
  const std::string tooLong =
      R"({"code":"INVALID_ARGUMENT","message":"Probe summary is too long","ok":false})";
  EXPECT_EQ(Call(R"({"method":"logConnectionProbe","args":{"message":")" + std::string(513, 'p') +
                 R"("}})"),
            tooLong);
  std::string wide;
  // The limit counts bytes: 200 characters of 3 bytes each make 600, over 512, although the
  // character count is well below it.
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // 600 bytes, 200 characters
  EXPECT_EQ(Call(R"({"method":"logConnectionProbe","args":{"message":")" + wide + R"("}})"),
            tooLong);
  EXPECT_EQ(Call(R"({"method":"logConnectionProbe","args":{"message":"a\r\nb\nc"}})"),
            R"({"ok":true,"result":true})");
  const std::string log = NativeLog();
  // Each CR and each LF becomes one space, so "a\r\nb\nc" is logged as "a  b c", with two spaces
  // after the a. A message therefore cannot begin a log line of its own.
  EXPECT_NE(log.find(" a  b c"), std::string::npos);
  EXPECT_NE(log.find(std::string(512, 'p')), std::string::npos);
  EXPECT_EQ(log.find(std::string(513, 'p')), std::string::npos);
}

TEST_F(DispatcherTest, RunHelperRoutesAndTheirCleanup) {
  Call(R"({"method":"start"})");
  const std::string done =
      R"({"ok":true,"result":{"exitCode":0,"message":"Windows network operation completed","ok":true,"timedOut":false}})";
  EXPECT_EQ(Call(R"({"method":"runHelper","args":{"action":"start"}})"), done);
  EXPECT_TRUE(state_.RoutesActive());
  EXPECT_EQ(network_->serverAddresses, std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(Call(R"({"method":"runHelper"})"), done);
  // The second runHelper finds the routes active and reports success without applying them again.
  EXPECT_EQ(network_->applies.load(), 1);
  network_->cleanupSucceeds = false;
  EXPECT_EQ(
      Call(R"({"method":"runHelper","args":{"action":"stop"}})"),
      R"({"ok":true,"result":{"exitCode":1,"message":"Windows VPN route/DNS cleanup failed","ok":false,"timedOut":false}})");
  // A failed cleanup leaves the routes marked active, so the next stop tries again instead of
  // taking them as gone.
  EXPECT_TRUE(state_.RoutesActive());
  network_->cleanupSucceeds = true;
  EXPECT_EQ(Call(R"({"method":"runHelper","args":{"action":"stop"}})"), done);
  EXPECT_FALSE(state_.RoutesActive());
}

TEST_F(DispatcherTest, FailedApplyKeepsACleanupOwed) {
  Call(R"({"method":"start"})");
  network_->applySucceeds = false;
  network_->lastError = "Cannot add tunnel route. Error=5";
  EXPECT_EQ(
      Call(R"({"method":"runHelper","args":{"action":"start"}})"),
      R"({"ok":true,"result":{"exitCode":1,"message":"Cannot add tunnel route. Error=5","ok":false,"timedOut":false}})");
  // Routes count as active even though applying them failed, since some may have been added before
  // the error. The stop below then runs the cleanup.
  EXPECT_TRUE(state_.RoutesActive());
  EXPECT_EQ(Call(R"({"method":"stop"})"), R"({"ok":true,"result":true})");
  EXPECT_FALSE(state_.RoutesActive());
}

// Rules that cannot be applied end the whole session, so the VPN does not go on with a filter
// other than the one asked for.
TEST_F(DispatcherTest, FailedRulesStopTheSession) {
  Call(R"({"method":"start"})");
  engine_->applySucceeds = false;
  engine_->lastError = "bad rules";
  EXPECT_EQ(Call(R"({"method":"setAppRules","args":{"selected_apps":["a"]}})"),
            R"({"code":"SET_RULES_FAILED","message":"bad rules","ok":false})");
  EXPECT_EQ(state_.OwnerPid(), 0u);
}

TEST_F(DispatcherTest, FailedStopKeepsTheOwner) {
  Call(R"({"method":"start"})");
  engine_->stopSucceeds = false;
  EXPECT_EQ(Call(R"({"method":"stop"})"),
            R"({"code":"STOP_FAILED","message":"Windows VPN cleanup failed","ok":false})");
  // The scripted engine keeps running when its stop fails. The owner stays recorded with it, so
  // that client can try the stop again and others are still refused.
  EXPECT_EQ(state_.OwnerPid(), OwnPid());
}

TEST_F(DispatcherTest, IdleStopComesSixtySecondsAfterTheLastActivity) {
  int reports = 0;
  state_.SetStopPendingReport([&] { ++reports; });
  state_.MarkActive();
  clock_.Advance(59999ms);
  Call(R"({"method":"status"})");
  Call(R"({"method":"trafficStats"})");
  Call(R"({"method":"logConnectionProbe","args":{"message":"x"}})");
  EXPECT_FALSE(state_.WatchOwnerAndCheckIdle());
  clock_.Advance(1ms);
  Call(R"({"method":"stop"})");  // renews
  // The stop came at 60000 ms, so the watch at 119999 ms must say no and the one at 120000 ms yes.
  // Had the stop not renewed the time, the last activity would be at 59999 ms at the latest and
  // the first watch would already say yes.
  clock_.Advance(59999ms);
  EXPECT_FALSE(state_.WatchOwnerAndCheckIdle());
  clock_.Advance(1ms);
  EXPECT_TRUE(state_.WatchOwnerAndCheckIdle());
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(state_.StopEvent().IsSet());
}

TEST_F(DispatcherTest, OwedCleanupBlocksTheIdleStopAndIsRetriedEachTurn) {
  state_.MarkActive();
  ASSERT_TRUE(state_.ApplyRoutes());
  network_->cleanupSucceeds = false;
  clock_.Advance(120s);
  EXPECT_FALSE(state_.WatchOwnerAndCheckIdle());
  EXPECT_FALSE(state_.WatchOwnerAndCheckIdle());
  // One cleanup for each watch. While it fails the service must not stop, although 120 s is twice
  // the idle limit, or the routes would stay behind.
  EXPECT_EQ(network_->cleanups.load(), 2);
  network_->cleanupSucceeds = true;
  EXPECT_TRUE(state_.WatchOwnerAndCheckIdle());
  EXPECT_FALSE(state_.RoutesActive());
}

TEST_F(DispatcherTest, EngineThatDiesEndsTheSessionAtTheNextWatch) {
  Call(R"({"method":"start"})");
  Call(R"({"method":"runHelper"})");
  // Changes the flag without calling Stop, as if the engine had died by itself. The owner process
  // is this test and still lives, so only the engine can make the watch end the session.
  engine_->running = false;
  state_.WatchVpnOwner();
  EXPECT_EQ(state_.OwnerPid(), 0u);
  EXPECT_FALSE(state_.RoutesActive());
  EXPECT_NE(NativeLog().find("VPN owner/engine exited; cleaning Windows routes"),
            std::string::npos);
}

}  // namespace
}  // namespace tovi::service
