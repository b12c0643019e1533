// The channel client through the host's real bridge (its FIFO worker, JSON conversion and posted
// completions) with scripted service replies: the start sequence, the stop and its wait, the
// shared stop under the lifecycle lock, the readers and the probe lines.
#include "services/v2ray_channel.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QVariantList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "await_task.h"
#include "exceptions/channel_call_error.h"
#include "exceptions/timeout_error.h"
#include "log_capture.h"
#include "process_events.h"
#include "scripted_vpn_host.h"
#include "services/vpn_channel_exception.h"
#include "services/vpn_lifecycle_lock.h"
#include "tovi/channel/fake/scripted_channel_handler.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using testing::LogCapture;
using testing::ScriptedVpnHost;
using testing::ScriptedVpnReply;
using Code = VpnChannelErrorCode;

// The fixed waits and time-outs at a tenth: isRunning gives up after 500 ms, runHelper after
// 2.5 s.
constexpr TimeScale kScale{0.1};
// Longer than the scaled time-out of any call but start and stop.
constexpr auto kBeyondHelperLimit = 3500ms;
// Above the 500 ms that isRunning gets at this scale, yet well below the helper's 2.5 s, so a held
// isRunning reply runs into its own limit without making the case slow.
constexpr auto kBeyondIsRunningLimit = 900ms;

// The host is scripted, so no core parses this. It only has to arrive unchanged as config_data in
// the start request.
constexpr char kConfig[] = R"({"outbounds":[{"protocol":"vless","tag":"proxy"}]})";
constexpr char kHost[] = "vpn.example.test";
// These user texts are shared by several cases. The technical text differs per case, which is why
// only the user message is a constant.
constexpr char kStartFailed[] = "The VPN engine could not be started. Please try again.";
constexpr char kStopFailed[] = "The VPN engine could not be stopped safely.";
constexpr char kTookTooLong[] = "The VPN operation took too long. Please try again.";
constexpr char kUnavailable[] =
    "The keloconnect service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once, then retry.";
// The text that comes with the TIMEOUT code. The client has to turn that pair into its own timeout
// failure and keep this text in the technical part.
constexpr char kPipeTimeout[] = "zuroririzad pipe operation failed. Error=1460";

// The start check indexes entries 0 and 1, so at least two paths have to stay here.
const QStringList kApps{"C:/Program Files/Browser/browser.exe", "C:/Tools/curl.exe"};

// The plain success of start and stop. Their cases look at what the client calls next, not at this
// value.
ScriptedVpnReply Done() {
  return ScriptedVpnReply::ok(true);
}
// The reply holds a real JSON boolean. That matters because the client takes a number or a text as
// neither running nor stopped.
ScriptedVpnReply Running(bool running) {
  return ScriptedVpnReply::ok(running);
}
// The failure of a helper is carried inside a successful channel reply. Exit code 3 with ok=false
// makes the start sequence restart the engine once; exit code 1 goes straight to the rollback.
// timedOut stays false in all of them.
ScriptedVpnReply Helper(bool ok, int exitCode, const std::string& message = "m") {
  return ScriptedVpnReply::ok(
      {{"exitCode", exitCode}, {"message", message}, {"ok", ok}, {"timedOut", false}});
}
// Writes a run of polls in an expected call list: Repeat("isRunning", 3) gives three entries, and
// 0 times gives an empty list.
QStringList Repeat(const QString& method, int times) {
  QStringList methods;
  for (int i = 0; i < times; ++i) methods << method;
  return methods;
}

// A failure as the test expects it; code "none" stands for a failure that is not a
// VpnChannelException.
struct Failure {
  Code code;
  QString userMessage;
  // Empty when the failure carries no technical text, as with a stop state that is not a boolean.
  std::optional<QString> technical;
  // Set only where the failure comes from a helper result that is reported with its exit code. An
  // error reply to runHelper has none.
  std::optional<qint64> exitCode;
};

// Compares two optional failures, where nullopt on both sides means success was expected and seen.
void ExpectFailure(const std::optional<VpnChannelException>& got,
                   const std::optional<Failure>& expected) {
  // ASSERT leaves just this function, so the calling test goes on with its other checks. Past this
  // line both sides are set or both are empty, which is what allows the expected side to be
  // dereferenced below.
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (!got) return;
  // Codes are compared by name so that a mismatch prints readable text rather than enum numbers.
  EXPECT_EQ(toString(got->code()), toString(expected->code));
  EXPECT_EQ(got->userMessage(), expected->userMessage);
  EXPECT_EQ(got->technical(), expected->technical);
  EXPECT_EQ(got->helperExitCode(), expected->exitCode);
}

// Runs a task to its end and hands back a copy of the VpnChannelException it threw. The task's
// value is dropped, and nullopt means it ended normally. Any other exception type passes through
// and fails the test.
template <typename T>
std::optional<VpnChannelException> FailureOf(QCoro::Task<T> task) {
  try {
    Await(std::move(task));
  } catch (const VpnChannelException& error) {
    return error;
  }
  return std::nullopt;
}

using Script = std::vector<std::pair<QString, std::vector<ScriptedVpnReply>>>;

// One client on a fresh host per case; the host goes last, answering what is still queued.
struct Rig {
  // Fills one reply list per method, so the order of methods in a script has no meaning. The cases
  // rely on the last reply of a list being given again: one Running(false) answers all nine polls
  // of the engine that does not come up.
  explicit Rig(const Script& script) {
    for (const auto& [method, replies] : script) host.script(method, replies);
  }

  // Declared first because the host and the client are both built on it. Destruction runs the
  // other way round: client, lock, host, messenger.
  channel::ChannelMessenger messenger;
  ScriptedVpnHost host{messenger};
  VpnLifecycleLock lock;
  // Scaled, so the polls and limits of a case that has to run out of time stay short.
  V2RayChannel client{messenger, lock, kScale};
};

// What a stop sends when the first poll already reports the engine stopped. It stands both for the
// clean-up ahead of a start and for a rollback that succeeds.
QStringList Cleanup() {
  return {"stop", "isRunning"};
}
// One start followed by the polls that ask whether the engine is up; with polls = 8 that makes
// nine calls.
QStringList StartAndWait(int polls = 1) {
  return QStringList{"start"} + Repeat("isRunning", polls);
}

struct SequenceCase {
  const char* name;
  Script script;
  // The complete list of methods the host receives, in order, so a missing rollback shows up as
  // well as an extra poll.
  QStringList calls;
  std::optional<Failure> failure;
};

// The sequence is stop, poll until stopped, start, poll until running, runHelper. All polls draw
// on the same isRunning list, so the first false belongs to the clean-up and the next reply to the
// wait for the engine. Exit code 3 repeats the whole sequence once, and a second 3 ends in a
// rollback. Other failed helper results roll back too, except the one whose message says the
// service is not running.
TEST(V2RayChannelStartTest, SequenceCallsAndOutcomes) {
  // Two counts worked out: "adapter unavailable, then success" uses isRunning false, true, false,
  // true and helper codes 3 then 0, ten calls in all. "Engine not running after the recovery
  // restart" makes 5 calls in the first round, 2 for the second clean-up, then start and 8 polls:
  // 16 calls, with the last false answering 9 of them. An engine that does not come up ends the
  // sequence without a rollback stop.
  const SequenceCase cases[] = {
      {"success",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {Helper(true, 0)}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"},
       std::nullopt},
      {"engine reports running at its third poll",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(false), Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {Helper(true, 0)}}},
       Cleanup() + StartAndWait(3) + QStringList{"runHelper"},
       std::nullopt},
      {"adapter unavailable, then success",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true), Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 3), Helper(true, 0)}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"} + Cleanup() + StartAndWait() +
           QStringList{"runHelper"},
       std::nullopt},
      {"adapter unavailable twice",
       {{"stop", {Done()}},
        {"isRunning",
         {Running(false), Running(true), Running(false), Running(true), Running(false)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 3)}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"} + Cleanup() + StartAndWait() +
           QStringList{"runHelper"} + Cleanup(),
       Failure{Code::helperStartFailed,
               "The Windows VPN adapter could not be prepared. Please try again.",
               "Wintun/TUN adapter was not available after local lifecycle recovery.", 3}},
      {"another helper failure",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true), Running(false)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 1, "route add\r\nfailed: 87")}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"} + Cleanup(),
       Failure{Code::helperStartFailed,
               "The VPN network route could not be prepared. Please try again.",
               "Helper start failed after local Wintun recovery: exitCode=1, timedOut=false, "
               "message=route add failed: 87",
               1}},
      {"rollback that fails is only logged",
       {{"stop", {Done(), ScriptedVpnReply::error("STOP_FAILED", "busy")}},
        {"isRunning", {Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 1, "")}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper", "stop"},
       Failure{Code::helperStartFailed,
               "The VPN network route could not be prepared. Please try again.",
               "Helper start failed after local Wintun recovery: exitCode=1, timedOut=false, "
               "message=none",
               1}},
      {"engine not running after its polls",
       {{"stop", {Done()}}, {"isRunning", {Running(false)}}, {"start", {Done()}}},
       Cleanup() + StartAndWait(8),
       Failure{Code::engineStartFailed, kStartFailed,
               "Windows engine did not report running in time.", std::nullopt}},
      {"engine not running after the recovery restart",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true), Running(false)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 3)}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"} + Cleanup() + StartAndWait(8),
       Failure{Code::engineStartFailed,
               "The Windows VPN engine could not be restarted. Please try again.",
               "Wintun lifecycle recovery restart did not report running.", std::nullopt}},
      {"helper result that is not a map",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {ScriptedVpnReply::ok("done")}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"},
       Failure{Code::invalidNativeResponse, "The VPN helper returned an invalid response.",
               "runHelper response type=QString", std::nullopt}},
      {"helper that reports the service unavailable",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {Helper(false, 1, "zuroririzad service is not running")}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"},
       Failure{Code::serviceUnavailable, kUnavailable, "zuroririzad service is not running",
               std::nullopt}},
      {"helper time-out",
       {{"stop", {Done()}},
        {"isRunning", {Running(false), Running(true)}},
        {"start", {Done()}},
        {"runHelper", {ScriptedVpnReply{Helper(true, 0).reply, kBeyondHelperLimit}}}},
       Cleanup() + StartAndWait() + QStringList{"runHelper"},
       Failure{Code::timeout, kTookTooLong, "Native channel call timed out.", std::nullopt}},
      // Not the absent service: the service may still be finishing the start, so the caller
      // stops the native side.
      {"host's pipe time-out on start",
       {{"stop", {Done()}},
        {"isRunning", {Running(false)}},
        {"start", {ScriptedVpnReply::error("TIMEOUT", kPipeTimeout)}}},
       Cleanup() + QStringList{"start"},
       Failure{Code::timeout, kTookTooLong,
               QStringLiteral("PlatformException(code=TIMEOUT, details=") + kPipeTimeout + ")",
               std::nullopt}},
      {"in use by another window",
       {{"stop", {Done()}},
        {"isRunning", {Running(false)}},
        {"start",
         {ScriptedVpnReply::error("VPN_IN_USE",
                                  "The VPN is already controlled by another app window")}}},
       Cleanup() + QStringList{"start"},
       Failure{Code::engineStartFailed, kStartFailed,
               "PlatformException(code=VPN_IN_USE, details=The VPN is already controlled by "
               "another app window)",
               std::nullopt}},
      {"clean-up stop fails",
       {{"stop", {ScriptedVpnReply::error("STOP_FAILED", "core did not exit")}}},
       QStringList{"stop"},
       Failure{Code::nativeFailure, kStopFailed,
               "PlatformException(code=STOP_FAILED, details=core did not exit)", std::nullopt}},
      // The stop-wait's own failure reaches the outer edge unmapped and is mapped there.
      {"clean-up stop-wait fails",
       {{"stop", {Done()}}, {"isRunning", {ScriptedVpnReply::error("NATIVE_FAILURE", "pipe")}}},
       Cleanup(),
       Failure{Code::engineStartFailed, "The VPN could not be started. Please try again.",
               "PlatformException(code=NATIVE_FAILURE, details=pipe)", std::nullopt}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host, lock and client per case, so that replies and recorded calls do not carry over
    // from the case before.
    Rig rig(c.script);
    // Success arrives here as nullopt, which matches the nullopt in the table.
    ExpectFailure(FailureOf(rig.client.startVpnMethod("disallow", kConfig, kApps, kHost)),
                  c.failure);
    EXPECT_EQ(rig.host.methods(), c.calls);
    // The lock has to be free after a failure just as after a success, or the next start or stop
    // would wait for it.
    EXPECT_FALSE(rig.lock.busy());
    // Every start carries the same configuration; every helper step the same arguments.
    for (const testing::SentVpnRequest& sent : rig.host.requests()) {
      // Checked for each start that was sent, so in the recovery cases the restart is shown to use
      // the very same arguments as the first attempt.
      if (sent.method == "start") {
        EXPECT_EQ(sent.args, (json{{"apps_filter_mode", "disallow"},
                                   {"config_data", kConfig},
                                   {"selected_apps", json::array({kApps[0].toStdString(),
                                                                  kApps[1].toStdString()})}}));
      }
      if (sent.method == "runHelper") {
        // timeoutMs travels as a text, not as a number; the comparison of JSON values would fail
        // on a plain 20000.
        EXPECT_EQ(sent.args,
                  (json{{"action", "start"}, {"serverHost", kHost}, {"timeoutMs", "20000"}}));
        // The scale shortens the client's own waits, not the time the host is given to read the
        // reply. Unscaled, the client waits 25 s for the helper, so the host's 20 s end first.
        EXPECT_EQ(sent.readTimeout, 20000ms);
      }
    }
  }
}

// Measured times differ from run to run, so "durationMs=137, running=true" becomes "durationMs=N,
// running=true" and whole log lines can be compared. The replacement works on a copy because the
// captured lines are const here.
QStringList Normalised(const QStringList& lines) {
  static const QRegularExpression kDuration(QStringLiteral("durationMs=\\d+"));
  QStringList normalised;
  for (const QString& line : lines) normalised << QString(line).replace(kDuration, "durationMs=N");
  return normalised;
}

// Follows the log through a failed recovery: the first two stops clean up, the third is the
// rollback and fails. Its error is logged, but the exception the caller gets is still the
// helper's.
TEST(V2RayChannelStartTest, LogsEveryStepAndTheRecovery) {
  // Four isRunning replies are enough: two rounds with one poll for the clean-up and one for the
  // engine. The failed rollback stop is not followed by a poll.
  Rig rig({{"stop", {Done(), Done(), ScriptedVpnReply::error("STOP_FAILED", "busy")}},
           {"isRunning", {Running(false), Running(true), Running(false), Running(true)}},
           {"start", {Done()}},
           {"runHelper", {Helper(false, 3), Helper(false, 3)}}});
  LogCapture log;
  const auto failure = FailureOf(rig.client.startVpnMethod("allow", kConfig, kApps, kHost));
  ASSERT_TRUE(failure);
  // Both helper runs get the same reply, so after the durations are replaced their lines are equal
  // and one text serves twice.
  const QString helperLine =
      "V2RayChannel helper start durationMs=N, exitCode=3, timedOut=false, ok=false";
  // The clean-up line appears once although two clean-ups run, since the recovery does not log its
  // own. The rollback leaves two lines: one from the stop itself and one from the sequence that
  // gave up on it.
  EXPECT_EQ(
      Normalised(log.lines),
      (QStringList{
          "V2RayChannel cleanupWindowsBeforeStart durationMs=N",
          "V2RayChannel startWinVPN durationMs=N",
          "V2RayChannel waitUntilWindowsEngineRunning durationMs=N, running=true", helperLine,
          "V2RayChannel Wintun lifecycle recovery: zuzavuzeroz0 was not created by the first Xray "
          "process. Restarting the SAME engine config once; serverHost=vpn.example.test",
          "V2RayChannel startWinVPN durationMs=N",
          "V2RayChannel waitUntilWindowsEngineRunning durationMs=N, running=true", helperLine,
          "V2RayChannel stopWinVPN failed: code=VpnChannelErrorCode.nativeFailure, "
          "userMessage=The VPN engine could not be stopped safely., "
          "technical=PlatformException(code=STOP_FAILED, details=busy)",
          "Windows rollback failed: VpnChannelException",
          "V2RayChannel startVpnMethod failed: code=VpnChannelErrorCode.helperStartFailed, "
          "userMessage=The Windows VPN adapter could not be prepared. Please try again., "
          "technical=Wintun/TUN adapter was not available after local lifecycle recovery."}));
}

// A failed start step is logged twice with equal details: once under startWinVPN and once under
// startVpnMethod. This also shows that the outer edge passes a failure that is already mapped on
// with its code and texts unchanged.
TEST(V2RayChannelStartTest, StepFailureIsLoggedByTheStepAndAtTheOuterEdge) {
  Rig rig({{"stop", {Done()}},
           {"isRunning", {Running(false)}},
           {"start", {ScriptedVpnReply::error("START_FAILED", "bad config")}}});
  LogCapture log;
  // Only the fact of a failure matters here; its code and texts are checked through the log lines
  // below.
  ASSERT_TRUE(FailureOf(rig.client.startVpnMethod("allow", kConfig, kApps, kHost)));
  EXPECT_EQ(
      Normalised(log.lines),
      (QStringList{"V2RayChannel cleanupWindowsBeforeStart durationMs=N",
                   "V2RayChannel startWinVPN failed: code=VpnChannelErrorCode."
                   "engineStartFailed, userMessage=" +
                       QString(kStartFailed) +
                       ", technical=PlatformException(code=START_FAILED, details=bad config)",
                   "V2RayChannel startVpnMethod failed: code=VpnChannelErrorCode."
                   "engineStartFailed, userMessage=" +
                       QString(kStartFailed) +
                       ", technical=PlatformException(code=START_FAILED, details=bad config)"}));
}

// The stop and its wait, through the shared stop.
struct StopCase {
  const char* name;
  Script script;
  QStringList calls;
  // At most one of this and raw is set per case. When both are empty the stop is expected to
  // succeed.
  std::optional<Failure> failure;
  // A failure of the stop-wait's own call, passed on unmapped.
  std::function<bool(std::exception_ptr)> raw;
};

// An exception_ptr can be looked into only by throwing it again, so the type test is a catch
// clause. The pointer must not be null, since rethrowing a null one is undefined; the caller
// checks that first.
bool IsChannelError(std::exception_ptr error, const char* code) {
  try {
    std::rethrow_exception(error);
  } catch (const ChannelCallError& callError) {
    // Another code counts as a mismatch too: a ChannelCallError with TIMEOUT is not accepted where
    // CANCELLED is asked for.
    return callError.code() == code;
  } catch (...) {
  }
  // Reached for every other exception type, which the empty catch-all has swallowed so that the
  // test reports a plain false.
  return false;
}

// Tells the client's own expired wait from a TIMEOUT reply of the host, which comes as a channel
// error and not as this type.
bool IsTimeout(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Only a boolean false ends the wait. True is polled again, up to 20 times, so "never stopped"
// makes 21 calls; a text or the integer 0 fails at the first poll. A failed stop is mapped to a
// VpnChannelException and no poll follows. A failed poll reaches the caller as it is, whereas in a
// start the outer edge maps it.
TEST(V2RayChannelStopTest, StopWaitsUntilStopped) {
  const StopCase cases[] = {
      {"stopped at once", {{"stop", {Done()}}, {"isRunning", {Running(false)}}}, Cleanup(), {}, {}},
      {"stopped at the third poll",
       {{"stop", {Done()}}, {"isRunning", {Running(true), Running(true), Running(false)}}},
       QStringList{"stop"} + Repeat("isRunning", 3),
       {},
       {}},
      {"never stopped",
       {{"stop", {Done()}}, {"isRunning", {Running(true)}}},
       QStringList{"stop"} + Repeat("isRunning", 20),
       Failure{Code::nativeFailure, "The VPN did not stop completely. Please try again.",
               "Windows engine still running after service stop.", std::nullopt},
       {}},
      {"state that is not a boolean",
       {{"stop", {Done()}}, {"isRunning", {ScriptedVpnReply::ok("stopped")}}},
       Cleanup(),
       Failure{Code::invalidNativeResponse, "The Windows VPN stop state could not be verified.",
               std::nullopt, std::nullopt},
       {}},
      {"an integer is not a boolean either",
       {{"stop", {Done()}}, {"isRunning", {ScriptedVpnReply::ok(0)}}},
       Cleanup(),
       Failure{Code::invalidNativeResponse, "The Windows VPN stop state could not be verified.",
               std::nullopt, std::nullopt},
       {}},
      {"stop not implemented",
       {{"stop", {ScriptedVpnReply::unavailable()}}},
       {"stop"},
       Failure{Code::methodUnavailable,
               "The VPN component is unavailable. Please restart the application.",
               "No implementation found for method stop on channel v2ray", std::nullopt},
       {}},
      {"stop times out on the host's pipe",
       {{"stop", {ScriptedVpnReply::error("TIMEOUT", kPipeTimeout)}}},
       {"stop"},
       Failure{Code::timeout, kTookTooLong,
               QStringLiteral("PlatformException(code=TIMEOUT, details=") + kPipeTimeout + ")",
               std::nullopt},
       {}},
      {"poll answers a channel error",
       {{"stop", {Done()}}, {"isRunning", {ScriptedVpnReply::error("CANCELLED", "closing")}}},
       Cleanup(),
       std::nullopt,
       [](std::exception_ptr error) { return IsChannelError(error, "CANCELLED"); }},
      {"poll times out",
       {{"stop", {Done()}},
        {"isRunning", {ScriptedVpnReply{Running(false).reply, kBeyondIsRunningLimit}}}},
       Cleanup(),
       std::nullopt,
       IsTimeout},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a reply list is used up as the polls go on.
    Rig rig(c.script);
    std::exception_ptr raw;
    std::optional<VpnChannelException> mapped;
    // The two catch clauses sort the outcome: mapped failures are kept as a copy, anything else as
    // a pointer for the predicate. If neither is set, the stop succeeded.
    try {
      Await(rig.client.safeStopWindows());
    } catch (const VpnChannelException& error) {
      mapped = error;
    } catch (...) {
      raw = std::current_exception();
    }
    ExpectFailure(mapped, c.failure);
    // Both sides are reduced to set or not set. An unexpected raw error fails here, and so does an
    // expected one that did not come.
    EXPECT_EQ(static_cast<bool>(raw), static_cast<bool>(c.raw));
    // EXPECT does not end the test, so after a mismatch above one of the two may be empty. Calling
    // an empty std::function would throw, and a null pointer cannot be rethrown.
    if (raw && c.raw) {
      EXPECT_TRUE(c.raw(raw));
    }
    EXPECT_EQ(rig.host.methods(), c.calls);
    // Holds for the raw errors too: the lock is given back whatever type of exception leaves the
    // shared stop.
    EXPECT_FALSE(rig.lock.busy());
  }
}

// This stop neither polls for the stopped state nor queues behind a running sequence, in contrast
// to safeStopWindows.
TEST(V2RayChannelStopTest, StopNoAnVpnIsOneStopWithoutWaitOrLock) {
  Rig rig({{"stop", {Done()}}});
  // The test itself holds the lock during the call. If the stop tried to take it, the await below
  // could not finish, as the release comes only afterwards.
  auto held = Await(rig.lock.acquire());
  Await(rig.client.stopNoAnVPN());
  // A single entry shows that no isRunning poll followed.
  EXPECT_EQ(rig.host.methods(), QStringList{"stop"});
  held.release();
}

// The start reply is held for 300 ms, which leaves the sequence in the middle while the stop is
// asked for. The stop has to wait for the lock until the engine poll and the helper are through,
// and only then sends its own stop and poll.
TEST(V2RayChannelLockTest, StopAskedDuringStartReachesTheBridgeAfterTheSequence) {
  // isRunning answers false to the first clean-up, true to the wait for the engine and false to
  // the stop that comes last. A stop that cut in would take the wrong reply as well as appear at
  // the wrong place.
  Rig rig({{"stop", {Done()}},
           {"isRunning", {Running(false), Running(true), Running(false)}},
           {"start", {ScriptedVpnReply{Done().reply, 300ms}}},
           {"runHelper", {Helper(true, 0)}}});
  QStringList ends;
  // Named: a coroutine lambda's captures live in the lambda object.
  auto starting = [&]() -> QCoro::Task<void> {
    co_await rig.client.startVpnMethod("allow", kConfig, kApps, kHost);
    ends << "start";
  };
  auto stopping = [&]() -> QCoro::Task<void> {
    co_await rig.client.safeStopWindows();
    ends << "stop";
  };
  auto start = starting();
  // Three requests are the clean-up's stop and poll and then start. Asking for the stop earlier
  // would not prove that it waits behind a start already sent.
  ASSERT_TRUE(rig.host.waitForRequests(3));  // the slow start is with the service
  auto stop = stopping();
  // Awaited first although it has to end last. If the stop overtook the start, "stop" would stand
  // first in the list below.
  Await(std::move(stop));
  Await(std::move(start));
  EXPECT_EQ(ends, (QStringList{"start", "stop"}));
  // Seven calls: two for the clean-up, start and one poll, the helper, then the two of the stop.
  EXPECT_EQ(rig.host.methods(), Cleanup() + StartAndWait() + QStringList{"runHelper"} + Cleanup());
  EXPECT_FALSE(rig.lock.busy());
}

// A stop asked for while another runs joins it and gets the same result, failure included. The 150
// ms delay keeps the first one open until the second has been asked for.
TEST(V2RayChannelLockTest, ConcurrentStopsShareOneStopAndItsOutcome) {
  Rig rig({{"stop",
            {ScriptedVpnReply::error("STOP_FAILED", "core did not exit", 150ms),
             ScriptedVpnReply{Done().reply, 150ms}}},
           {"isRunning", {Running(false)}}});
  auto first = rig.client.safeStopWindows();
  // A different method, yet it joins the same running stop. Both are asked for before either is
  // awaited, as otherwise the first could be over by now.
  auto second = rig.client.safeStopDesktop();
  const auto firstFailure = FailureOf(std::move(first));
  const auto secondFailure = FailureOf(std::move(second));
  const Failure expected{Code::nativeFailure, kStopFailed,
                         "PlatformException(code=STOP_FAILED, details=core did not exit)",
                         std::nullopt};
  // Both callers have to see the full failure, not only the one that started the stop.
  ExpectFailure(firstFailure, expected);
  ExpectFailure(secondFailure, expected);
  // Two separate stops would show two entries here. No poll follows, because the stop itself
  // failed.
  EXPECT_EQ(rig.host.methods(), QStringList{"stop"});
  EXPECT_FALSE(rig.lock.busy());

  // Once ended, the next stops start a stop of their own, again shared.
  auto third = rig.client.safeStopWindows();
  // Joins the third one, which takes the second scripted reply and succeeds.
  auto fourth = rig.client.safeStopWindows();
  Await(std::move(third));
  Await(std::move(fourth));
  // The list runs on from the first pair: one failed stop without a poll, then a single stop with
  // its poll for the second pair.
  EXPECT_EQ(rig.host.methods(), (QStringList{"stop", "stop", "isRunning"}));
}

// Lets the body fail at two different points, first in the start's clean-up stop and then in the
// poll of a plain stop, and asks for the lock again after each.
TEST(V2RayChannelLockTest, FailingBodiesFreeTheLock) {
  Rig rig({{"stop", {ScriptedVpnReply::error("STOP_FAILED", "x"), Done()}},
           {"isRunning", {ScriptedVpnReply::ok(nullptr), Running(false)}}});
  // The first stop reply is an error, so the start ends after one call and uses up no isRunning
  // reply.
  ASSERT_TRUE(FailureOf(rig.client.startVpnMethod("allow", kConfig, kApps, kHost)));
  EXPECT_FALSE(rig.lock.busy());
  ASSERT_TRUE(FailureOf(rig.client.safeStopWindows()));  // the stop state is not a boolean
  EXPECT_FALSE(rig.lock.busy());
  // The proof in use: with the lock still held by one of the failed calls, this stop would not get
  // to run.
  Await(rig.client.safeStopWindows());
  // One call from the failed start, two from the stop with the null state, two from the one that
  // succeeds.
  EXPECT_EQ(rig.host.methods(), (QStringList{"stop", "stop", "isRunning", "stop", "isRunning"}));
}

// A handler that answers during the call itself: nothing waits for a time-out, and a stop that
// ended before its caller looked does not stay in the slot.
TEST(V2RayChannelLockTest, AnswersGivenDuringTheCall) {
  // No Rig here, since its host answers from a worker. This handler completes each call before the
  // call returns, so the client has to cope with a result that is there before it starts to wait.
  channel::ChannelMessenger messenger;
  channel::fake::ScriptedChannelHandler host(messenger, "v2ray");
  host.Answer("stop", channel::MethodResponse::Success(true));
  host.Answer("isRunning", channel::MethodResponse::Success(false));
  VpnLifecycleLock lock;
  V2RayChannel client(messenger, lock);  // the real time-outs: any wait for one would show
  QElapsedTimer timer;
  timer.start();
  Await(client.safeStopWindows());
  // Has to send a stop of its own. If the finished first stop were still taken for a running one,
  // this call would merely join it and the list below would be two entries short.
  Await(client.safeStopWindows());
  EXPECT_FALSE(Await(client.getVpnRunning()));
  // Unscaled, isRunning gives up after 5 s, so a single answer that was missed would push the time
  // far beyond this bound.
  EXPECT_LT(timer.elapsed(), 2000);
  QStringList methods;
  for (const channel::MethodCall& call : host.Calls()) methods << call.method;
  // Two entries for each stop, and the last isRunning from getVpnRunning.
  EXPECT_EQ(methods, (QStringList{"stop", "isRunning", "stop", "isRunning", "isRunning"}));
}

// A quick call queued behind a slow one times out before it is sent; the late answers find
// nobody waiting and are dropped, and the channel goes on.
TEST(V2RayChannelCallTest, LateAnswersAfterTheTimeOutAreDropped) {
  // The helper's reply is held for 3.5 s. At this scale isRunning gives up after 0.5 s and the
  // helper after 2.5 s, so both callers are gone before the first answer comes.
  Rig rig({{"runHelper", {ScriptedVpnReply{Helper(true, 0).reply, kBeyondHelperLimit}}},
           {"isRunning", {Running(true)}}});
  auto helper = rig.client.runHelper(kHost);
  auto running = rig.client.isRunningWinVPN();
  // False although the scripted reply is true: a call that timed out reads as not running.
  EXPECT_FALSE(Await(std::move(running)));  // timed out in the queue
  // The host works through its queue one call at a time and is still busy with the helper, so
  // isRunning has not reached it yet.
  EXPECT_EQ(rig.host.methods(), QStringList{"runHelper"});
  const auto failure = FailureOf(std::move(helper));
  ExpectFailure(failure, Failure{Code::timeout, kTookTooLong, "Native channel call timed out.",
                                 std::nullopt});
  // Giving up does not take a call out of the queue. Once the helper's reply is through, the
  // abandoned isRunning is still sent and answered.
  ASSERT_TRUE(rig.host.waitForRequests(2));
  Await(QCoro::sleepFor(200ms));  // the late answers arrive
  // A new call gets its own answer, which shows that the two dropped ones neither blocked the
  // channel nor were handed to the wrong caller.
  EXPECT_TRUE(Await(rig.client.isRunningWinVPN()));
}

// Called on its own, runHelper returns a failed result as a value; only the start sequence turns
// it into an exception. An error reply throws, and the code decides the kind: LOCAL_NETWORK_FAILED
// becomes helperStartFailed with a text about the network, TIMEOUT becomes timeout.
TEST(V2RayChannelCallTest, RunHelperReturnsFailedResultsAndMapsErrors) {
  Rig rig({{"runHelper",
            {Helper(false, 1, "no route"),
             ScriptedVpnReply::error("LOCAL_NETWORK_FAILED", "No usable network adapter"),
             ScriptedVpnReply::error("TIMEOUT", kPipeTimeout)}}});
  const HelperResult failed = Await(rig.client.runHelper(kHost));
  // The exit code and message have to come through untouched, as the caller decides by them
  // whether to restart or to give up.
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.message, "no route");
  ExpectFailure(FailureOf(rig.client.runHelper(kHost)),
                Failure{Code::helperStartFailed,
                        "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet "
                        "connection and try again.",
                        "PlatformException(code=LOCAL_NETWORK_FAILED, details=No usable network "
                        "adapter)",
                        std::nullopt});
  // Started after the first two calls so that the list holds the line of the third one alone.
  LogCapture log;
  ExpectFailure(
      FailureOf(rig.client.runHelper(kHost)),
      Failure{Code::timeout, kTookTooLong,
              QStringLiteral("PlatformException(code=TIMEOUT, details=") + kPipeTimeout + ")",
              std::nullopt});
  EXPECT_EQ(log.lines,
            QStringList{"V2RayChannel runHelper.start failed: code=VpnChannelErrorCode.timeout, "
                        "userMessage=The VPN operation took too long. Please try again., "
                        "technical=PlatformException(code=TIMEOUT, details=" +
                        QString(kPipeTimeout) + ")"});
}

struct ReaderCase {
  const char* name;
  // A list because the script takes one. Each case has a single reply, since one read is made.
  std::vector<ScriptedVpnReply> replies;
  bool running;
  // The non-fatal line, empty when none.
  QString logged;
};

// getVpnRunning does not throw. A value of the wrong type, such as 1 or "true", is quietly false,
// while a failed call is false and leaves one log line. In the time-out case the reply says true
// but comes after 900 ms, past the 500 ms limit, so false is right.
TEST(V2RayChannelReaderTest, IsRunningIsTrueOnlyForBooleanTrue) {
  const ReaderCase cases[] = {
      {"true", {Running(true)}, true, ""},
      {"false", {Running(false)}, false, ""},
      {"one", {ScriptedVpnReply::ok(1)}, false, ""},
      {"text", {ScriptedVpnReply::ok("true")}, false, ""},
      {"null", {ScriptedVpnReply::ok(nullptr)}, false, ""},
      {"channel error",
       {ScriptedVpnReply::error("CANCELLED", "Windows app is closing")},
       false,
       "V2RayChannel non-fatal getVpnRunning error: code=VpnChannelErrorCode.nativeFailure, "
       "technical=PlatformException(code=CANCELLED, details=Windows app is closing)"},
      {"not implemented",
       {ScriptedVpnReply::unavailable()},
       false,
       "V2RayChannel non-fatal getVpnRunning error: code=VpnChannelErrorCode.methodUnavailable, "
       "technical=No implementation found for method isRunning on channel v2ray"},
      {"time-out",
       {ScriptedVpnReply{Running(true).reply, kBeyondIsRunningLimit}},
       false,
       "V2RayChannel non-fatal getVpnRunning error: code=VpnChannelErrorCode.timeout, "
       "technical=Native channel call timed out."},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"isRunning", c.replies}});
    LogCapture log;
    EXPECT_EQ(Await(rig.client.getVpnRunning()), c.running);
    // An empty text means that no line is expected, which is an empty list and not a list with one
    // empty line.
    EXPECT_EQ(log.lines, c.logged.isEmpty() ? QStringList() : QStringList{c.logged});
  }
}

// Counts must hold more than 32 bits: 5000000000 cut to 32 bits would read as 705032704. One
// malformed count spoils the whole reading, so a download of 5 beside an upload of "7" gives 0 and
// 0. A key that is missing is no failure and counts as 0.
TEST(V2RayChannelReaderTest, TrafficCountsSurviveAndFailuresCountZeroOrNone) {
  const struct {
    const char* name;
    // The same reply answers both reads of the case, getTrafficStats and readTrafficStats.
    ScriptedVpnReply reply;
    // What getTrafficStats gives, thus 0 for a failed read. The log line is what tells that 0 from
    // a real one.
    qint64 download;
    qint64 upload;
    QString logged;
  } cases[] = {
      {"above 2^31", ScriptedVpnReply::ok({{"download_bytes", 5000000000LL}, {"upload_bytes", 7}}),
       5000000000LL, 7, ""},
      {"fractions truncated, a missing key counts 0",
       ScriptedVpnReply::ok({{"download_bytes", 12.9}}), 12, 0, ""},
      {"null result", ScriptedVpnReply::ok(nullptr), 0, 0,
       "V2RayChannel non-fatal getTrafficStats error: "
       "code=VpnChannelErrorCode.invalidNativeResponse, "
       "technical=trafficStats returned a null response."},
      {"not a map", ScriptedVpnReply::ok(json::array({1, 2})), 0, 0,
       "V2RayChannel non-fatal getTrafficStats error: code=VpnChannelErrorCode.nativeFailure, "
       "technical=trafficStats response type=QVariantList"},
      {"a count that is no number",
       ScriptedVpnReply::ok({{"download_bytes", 5}, {"upload_bytes", "7"}}), 0, 0,
       "V2RayChannel non-fatal getTrafficStats error: code=VpnChannelErrorCode.nativeFailure, "
       "technical=trafficStats upload_bytes is not a number: type=QString"},
      {"channel error", ScriptedVpnReply::error("NATIVE_FAILURE", "boom"), 0, 0,
       "V2RayChannel non-fatal getTrafficStats error: code=VpnChannelErrorCode.nativeFailure, "
       "technical=PlatformException(code=NATIVE_FAILURE, details=boom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"trafficStats", {c.reply}}});
    LogCapture log;
    const V2RayChannel::TrafficStats stats = Await(rig.client.getTrafficStats());
    EXPECT_EQ(stats.downloadBytes, c.download);
    EXPECT_EQ(stats.uploadBytes, c.upload);
    // Compared before the second read, so that only the lines of the first one count.
    EXPECT_EQ(log.lines, c.logged.isEmpty() ? QStringList() : QStringList{c.logged});
    // The watchdog's sample: the same reading, but a failed read is none, never zeros.
    const std::optional<V2RayChannel::TrafficStats> sample = Await(rig.client.readTrafficStats());
    // No log line means the read was good, so the same field decides whether a sample is expected.
    EXPECT_EQ(sample.has_value(), c.logged.isEmpty());
    if (sample) {
      EXPECT_EQ(sample->downloadBytes, c.download);
      EXPECT_EQ(sample->uploadBytes, c.upload);
    }
  }
}

// The probe's counter reader: a failed or unusable read is no sample, never 0.
TEST(V2RayChannelReaderTest, DownloadCounterIsNoneWhenTheReadFails) {
  // Stricter than the traffic statistics: a reply without download_bytes counts as 0 there but is
  // no sample here. A zero that was really sent stays a sample, so the two can be told apart.
  const struct {
    const char* name;
    ScriptedVpnReply reply;
    // nullopt means no sample; a plain 0 in the table is a real reading.
    std::optional<qint64> bytes;
  } cases[] = {
      {"above 2^31", ScriptedVpnReply::ok({{"download_bytes", 5000000000LL}}), 5000000000LL},
      {"zero is a sample", ScriptedVpnReply::ok({{"download_bytes", 0}, {"upload_bytes", 3}}), 0},
      {"missing key", ScriptedVpnReply::ok({{"upload_bytes", 3}}), std::nullopt},
      {"null count", ScriptedVpnReply::ok({{"download_bytes", nullptr}}), std::nullopt},
      {"no number", ScriptedVpnReply::ok({{"download_bytes", "5"}}), std::nullopt},
      {"null result", ScriptedVpnReply::ok(nullptr), std::nullopt},
      {"channel error", ScriptedVpnReply::error("NATIVE_FAILURE", "boom"), std::nullopt},
      {"unavailable", ScriptedVpnReply::unavailable(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"trafficStats", {c.reply}}});
    LogCapture log;
    // The call goes through the TunnelProbeChannel base, so the test also covers the override that
    // a holder of that type gets.
    TunnelProbeChannel& probeChannel = rig.client;
    EXPECT_EQ(Await(probeChannel._windowsTunnelDownloadBytes()), c.bytes);
    // A read without a sample leaves exactly one line, also for a missing key. The wording is not
    // checked here.
    EXPECT_EQ(log.lines.size(), c.bytes ? 0 : 1);
  }
}

// Readiness needs "up" to be the boolean true; the number 1 is not enough. A null result means
// that there is no state and is not logged, while a reply of the wrong type or an error is logged
// and gives no state either.
TEST(V2RayChannelReaderTest, TunnelStateAndReadiness) {
  const struct {
    const char* name;
    ScriptedVpnReply reply;
    // Kept apart from ready, because a tunnel that is down still has a state to report.
    bool hasState;
    bool ready;
    bool logged;
  } cases[] = {
      {"present and up",
       ScriptedVpnReply::ok(
           {{"persistent", true}, {"present", true}, {"serviceVersion", 2}, {"up", true}}),
       true, true, false},
      {"down", ScriptedVpnReply::ok({{"present", true}, {"up", false}}), true, false, false},
      {"up as a number", ScriptedVpnReply::ok({{"present", true}, {"up", 1}}), true, false, false},
      {"null", ScriptedVpnReply::ok(nullptr), false, false, false},
      {"not a map", ScriptedVpnReply::ok("up"), false, false, true},
      {"channel error", ScriptedVpnReply::error("NATIVE_FAILURE", "boom"), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({{"tunnelState", {c.reply}}});
    LogCapture log;
    const std::optional<QVariantMap> state = Await(rig.client.getWindowsTunnelState());
    EXPECT_EQ(state.has_value(), c.hasState);
    if (state) {
      // Compares the number of keys with the scripted JSON, so an entry lost in the conversion to
      // QVariantMap shows up.
      EXPECT_EQ(c.reply.reply.at("result").size(), std::size_t(state->size()));
    }
    EXPECT_EQ(Await(rig.client.isWindowsTunnelReady()), c.ready);
    // Two lines for a failure and not one, because isWindowsTunnelReady reads the state again and
    // fails in the same way.
    EXPECT_EQ(log.lines.size(), c.logged ? 2 : 0) << log.all().toStdString();
    for (const QString& line : log.lines) {
      // Both lines carry the name of the state reader, also when it was called for the readiness.
      EXPECT_TRUE(line.startsWith("V2RayChannel non-fatal getWindowsTunnelState error: "));
    }
  }
}

// Four replies for four calls in order: a text, null, a number and an error. The last three give
// an empty text, so a caller has nothing to catch.
TEST(V2RayChannelReaderTest, XrayLastErrorTrimmedOrEmpty) {
  Rig rig({{"getXrayLastError",
            {ScriptedVpnReply::ok("  failed to dial\r\n"), ScriptedVpnReply::ok(nullptr),
             ScriptedVpnReply::ok(5), ScriptedVpnReply::error("NATIVE_FAILURE", "boom")}}});
  LogCapture log;
  EXPECT_EQ(Await(rig.client.getXrayLastError()), "failed to dial");
  EXPECT_EQ(Await(rig.client.getXrayLastError()), "");
  EXPECT_EQ(Await(rig.client.getXrayLastError()), "");
  EXPECT_EQ(Await(rig.client.getXrayLastError()), "");
  // Two lines for three empty results: null counts as "no error recorded" and is not logged. The
  // number 5 is named qlonglong because that is its type after the conversion from JSON.
  EXPECT_EQ(log.lines,
            (QStringList{"getXrayLastError failed: getXrayLastError response type=qlonglong",
                         "getXrayLastError failed: ChannelCallError(code=NATIVE_FAILURE, "
                         "message=boom)"}));
  EXPECT_EQ(rig.host.requests().at(0).readTimeout, 10000ms);
}

// Called directly, startWinVPN sends just the one request. The clean-up and the polls belong to
// startVpnMethod.
TEST(V2RayChannelCallTest, StartSendsItsArgumentsAsChannelValues) {
  Rig rig({{"start", {Done()}}});
  Await(rig.client.startWinVPN("allow", kConfig, {}));
  const std::vector<testing::SentVpnRequest> sent = rig.host.requests();
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(sent.size(), 1u);
  // An empty selection is sent as an empty array; leaving the key out or sending null would fail
  // this comparison.
  EXPECT_EQ(sent[0].args, (json{{"apps_filter_mode", "allow"},
                                {"config_data", kConfig},
                                {"selected_apps", json::array()}}));
  // The host gets the full 30 s although this client runs at a tenth, as the scale does not reach
  // the request.
  EXPECT_EQ(sent[0].readTimeout, 30000ms);
}

// The reply is both late and an error, and neither may reach the caller: the two calls return at
// once and the failure stays unseen.
TEST(V2RayChannelProbeTest, ProbeLinesAreCutAndNobodyWaits) {
  Rig rig({{"logConnectionProbe",
            {ScriptedVpnReply::error("INVALID_ARGUMENT", "Probe summary is too long", 300ms)}}});
  const QString euro = QString::fromUtf8("\xE2\x82\xAC");  // three UTF-8 bytes
  QElapsedTimer timer;
  timer.start();
  // 200 characters of three bytes are 600 bytes, above the limit of 512. Of these 170 fit, with
  // 510 bytes; one more would make 513. The cut falls between characters, so the text stays valid
  // UTF-8.
  rig.client._recordWindowsProbe(QString(200, euro.at(0)));
  rig.client.recordWindowsConnectionTiming("stage=server_refresh elapsedMs=12");
  // Below the 300 ms the first reply is held, so a call that waited for its answer would fail
  // here.
  EXPECT_LT(timer.elapsed(), 100);
  // The second line is sent although the first was answered with an error.
  ASSERT_TRUE(rig.host.waitForRequests(2));
  const std::vector<testing::SentVpnRequest> sent = rig.host.requests();
  // 170 characters of three bytes each: the most that fit 512 bytes.
  EXPECT_EQ(sent[0].args, (json{{"message", QString(170, euro.at(0)).toStdString()}}));
  // Timing lines use the same method as the probe lines and are told apart by this prefix, which
  // the client adds.
  EXPECT_EQ(sent[1].args,
            (json{{"message", "Windows connection timing: stage=server_refresh elapsedMs=12"}}));
  EXPECT_EQ(sent[0].readTimeout, 10000ms);
}

// No host is set up and none is needed: the feed ends by itself without an event, so a listener is
// not left waiting.
TEST(V2RayChannelCallTest, StatusFeedEndsAtOnce) {
  channel::ChannelMessenger messenger;
  VpnLifecycleLock lock;
  V2RayChannel client(messenger, lock);
  int events = 0;
  auto listen = [&]() -> QCoro::Task<void> {
    // The loop awaits each event, so it has to stand in a coroutine. The await below returning at
    // all shows that the feed came to its end.
    QCORO_FOREACH(const QVariantMap& event, client.listenVpnStatus()) {
      (void)event;
      ++events;
    }
  };
  Await(listen());
  EXPECT_EQ(events, 0);
}

// A call still running when its client goes ends at its next step, touching nothing of it.
TEST(V2RayChannelCallTest, ClientGoneMidSequence) {
  channel::ChannelMessenger messenger;
  ScriptedVpnHost host(messenger);
  // Scripted as for a start that would succeed, so the failure at the end can only come from the
  // client being gone.
  host.script("stop", {Done()});
  host.script("isRunning", {Running(false), Running(true)});
  // The 200 ms keep the sequence waiting inside start while the client is destroyed.
  host.script("start", {ScriptedVpnReply{Done().reply, 200ms}});
  // Outside the block on purpose: the running sequence still holds this lock after the client has
  // gone and gives it back at its end.
  VpnLifecycleLock lock;
  // The task is made inside the block but has to outlive it, so its place is reserved out here.
  std::optional<QCoro::Task<void>> start;
  {
    V2RayChannel client(messenger, lock, kScale);
    start.emplace(client.startVpnMethod("allow", kConfig, kApps, kHost));
    // After this the clean-up is done and start is with the host, so leaving the block takes the
    // client away in the middle of the sequence.
    ASSERT_TRUE(host.waitForRequests(3));
  }
  // Its polls find no channel any more.
  ExpectFailure(FailureOf(std::move(*start)),
                Failure{Code::engineStartFailed, kStartFailed,
                        "Windows engine did not report running in time.", std::nullopt});
  // The only isRunning is the one of the clean-up: the later polls were not sent, and the helper
  // was not reached.
  EXPECT_EQ(host.methods(), Cleanup() + QStringList{"start"});
  // The sequence frees the lock even though the client that took it no longer exists.
  EXPECT_FALSE(lock.busy());
}

}  // namespace
}  // namespace tovi::app
