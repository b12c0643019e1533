// The internet watchdog on a scripted holder: the counters, the tunnel probe, the physical and
// the direct internet checks and the access status answer as each test tells them; the holder
// records what the watchdog asks of it. The monotonic clock moves by hand, fixed waits are
// scaled down.
#include "providers/internet_watchdog.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "await_task.h"
#include "log_capture.h"
#include "process_events.h"
#include "qt_print.h"
#include "test_clock.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LogCapture;
using testing::ProcessEventsUntil;
using testing::TestClock;
using Traffic = V2RayChannel::TrafficStats;

// The id and the host stand again as plain text in the expected calls, such as "fetchAccess 7" and
// "probe vpn.example.test", so a change here has to be made there too.
constexpr std::int64_t kServerId = 7;
constexpr char kHost[] = "vpn.example.test";
// Real waits shrink to a hundredth: a 15 s tick comes every 150 ms and a 60 s wait takes 600 ms.
// Spans read from the TestClock keep their full size, which is why tests still advance it by 59 s
// or 60 s.
constexpr TimeScale kScale{0.01};

// The holder as the watchdog sees it. Readings come from queues; the last one repeats.
class ScriptedHost : public WatchdogHost {
 public:
  // The session's start time reads the same clock that the tests move, so advancing it also ages
  // the session.
  explicit ScriptedHost(std::shared_ptr<TestClock> clock) : clock_(clock), startTime_(clock) {}

  // A running session on server 7, 42 s old.
  void connect() {
    connected = true;
    server = std::make_shared<VpnServer>();
    server->id = kServerId;
    server->host = QString::fromLatin1(kHost);
    startTime_.start();
    // Comes after start(), so the session's age is exactly the "connectedFor=42s" expected in the
    // dead tunnel report.
    clock_->advance(42s);
  }
  // What a stop by the user does to the watchdog and the session.
  void userStop() {
    // Moving the generation on lets a check suspended across this call find that its session is
    // over once it resumes.
    ++generation;
    connected = false;
    watchdog->resetAutoReconnect();
    watchdog->stopInternetWatchdog();
  }

  bool _isConnectedOrRunning() const override { return connected; }
  bool _isDisconnecting() const override { return false; }
  bool _isPreparingOrConnecting() const override { return false; }
  bool startInProgress() const override { return starting; }
  bool cancelRequested() const override { return false; }
  std::uint64_t sessionGeneration() const override { return generation; }
  std::shared_ptr<VpnServer> currentServer() const override { return server; }
  const ConnectionClock& startTime() const override { return startTime_; }
  Qt::ApplicationState lifecycleState() const override { return lifecycle; }
  bool tempSessionActive() const override { return tempSession; }
  const std::optional<Clock::Monotonic>& startGraceUntil() const override { return grace; }
  void _setStartGraceUntil(std::optional<Clock::Monotonic> until) override { grace = until; }
  void _setCurrentUser(std::optional<User> user) override {
    // A missing user is recorded as -1, so it can't be taken for the test user, whose id is 3.
    calls << QStringLiteral("currentUser %1").arg(user ? user->id : -1);
  }
  void _resetRunningSession() override {
    calls << QStringLiteral("resetRunningSession");
    startTime_.clear();
  }
  void _setReconnectRequired(std::optional<QString> error) override {
    // An absent text gets a marker of its own, which keeps a loss of the physical network apart
    // from a dead tunnel, reported with a text.
    calls << QStringLiteral("reconnectRequired ") + error.value_or(QStringLiteral("(no text)"));
  }
  void _setErrorState(QString error) override { calls << QStringLiteral("error ") + error; }

  QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) override {
    calls << QStringLiteral("stopVpn keep=%1 user=%2")
                 .arg(keepInternetWatchdog ? "true" : "false", userRequested ? "true" : "false");
    // The call is recorded and the generation raised before the possible failure, while connected
    // changes only after it. A failed stop therefore leaves the session looking connected, and
    // later ticks go on checking it.
    ++generation;
    if (stopFails) throw std::runtime_error("stop failed");
    connected = false;
    // A stop that keeps the watchdog leaves it running for the reconnection; any other ends it
    // from inside the stop, while the check that asked for the stop is still awaiting it.
    if (!keepInternetWatchdog) watchdog->stopInternetWatchdog();
    co_return;
  }
  QCoro::Task<void> startVpn(std::optional<User> user, std::shared_ptr<VpnServer> to) override {
    calls << QStringLiteral("startVpn user=%1 server=%2").arg(user ? user->id : -1).arg(to->id);
    ++generation;
    // With startConnects false a start returns normally but leaves the session disconnected, which
    // is how a test makes attempts pile up. With true it begins a new watchdog run in the middle
    // of the watchdog's own attempt. The server must not be null, as its id is read above.
    if (startConnects) {
      connected = true;
      watchdog->startInternetWatchdog(user);
    }
    co_return;
  }

  void _markServerBad(std::int64_t serverId) override {
    calls << QStringLiteral("markServerBad %1").arg(serverId);
  }
  // Not a coroutine itself: it records the call and takes the next delay at once, then hands back
  // the task of a static coroutine. That one owns copies of the reply and the delay, so it may
  // still be sleeping when this object is gone.
  QCoro::Task<Json> _fetchAuthoritativeVpnAccess(VpnServer on) override {
    calls << QStringLiteral("fetchAccess %1").arg(on.id);
    if (accessFails) return Failing();
    return Answer(access, next(accessDelays));
  }
  // Holds nothing of the host: an answer the watchdog gave up on comes after the test.
  static QCoro::Task<Json> Answer(Json reply, std::chrono::milliseconds delay) {
    if (delay > 0ms) co_await QCoro::sleepFor(delay);
    co_return reply;
  }
  static QCoro::Task<Json> Failing() {
    throw std::runtime_error("backend down");
    // Never reached, but a co_return is what makes this function a coroutine. Without it the
    // exception would leave the call itself instead of travelling through the awaited task.
    co_return Json();
  }
  void _reportError(const QString& errorType, const QString& message) override {
    calls << QStringLiteral("report ") + errorType + QLatin1Char(' ') + message;
  }
  void _logError(const QString& operation, std::exception_ptr,
                 const std::optional<QString>&) override {
    calls << QStringLiteral("logError ") + operation;
  }

  QCoro::Task<std::optional<Traffic>> _readVpnTrafficStats() override {
    // Counts failed readings too, so 0 means that the watchdog never asked for the counters.
    ++trafficReads;
    co_return next(traffic);
  }
  QCoro::Task<bool> _readVpnRunning() override { co_return engineRunning; }
  QCoro::Task<QString> _readXrayLastError() override { co_return xrayError; }
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString serverHost) override {
    calls << QStringLiteral("probe ") + serverHost;
    // Runs after the call is recorded and before the answer is taken, so a test can change the
    // session while the check is waiting for its probe.
    if (duringProbe) duringProbe();
    co_return next(probe);
  }
  QCoro::Task<bool> hasRealInternet(bool) override {
    ++internetChecks;
    co_return realInternet;
  }
  // Not part of the WatchdogHost interface: the fixture hands it to the watchdog as a separate
  // callback.
  QCoro::Task<bool> physicalUp() {
    ++physicalChecks;
    co_return next(physical);
  }

  // Gives the front value and drops it unless it is the last: {false, true} answers false, true,
  // true and so on. The queue must hold at least one value, because front() on an empty deque is
  // undefined.
  template <typename T>
  static T next(std::deque<T>& queue) {
    T value = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return value;
  }

  // Set by the fixture after each construction. userStop(), a stop that doesn't keep the watchdog
  // and a start that connects all go through it, so it has to be set before them.
  InternetWatchdog* watchdog = nullptr;
  bool connected = false;
  bool starting = false;
  bool tempSession = false;
  bool startConnects = false;
  bool engineRunning = true;
  bool realInternet = true;
  bool accessFails = false;
  bool stopFails = false;
  std::uint64_t generation = 1;
  std::shared_ptr<VpnServer> server;
  Qt::ApplicationState lifecycle = Qt::ApplicationActive;
  std::optional<Clock::Monotonic> grace;
  Json access = Json::parse(R"({"can_start": true})");
  // How long each access request takes; the last one repeats.
  std::deque<std::chrono::milliseconds> accessDelays{0ms};
  QString xrayError;
  // One repeating reading means that the two readings of a sample differ by 0, so by default the
  // tunnel looks idle. The first number is the download, the second the upload.
  std::deque<std::optional<Traffic>> traffic{Traffic{1000, 1000}};
  std::deque<bool> probe{false};
  std::deque<bool> physical{true};
  std::function<void()> duringProbe;
  int trafficReads = 0;
  int internetChecks = 0;
  int physicalChecks = 0;
  QStringList calls;

 private:
  std::shared_ptr<TestClock> clock_;
  ConnectionClock startTime_;
};

class InternetWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(kScale); }

  void Make(TimeScale scale) {
    // The old watchdog goes first. Assigning the new one directly would build it while the old one
    // still lived, and both would act on the same host and monitor for a moment.
    watchdog_.reset();
    watchdog_ = std::make_unique<InternetWatchdog>(
        host_, monitor_, clock_, [host = &host_] { return host->physicalUp(); }, scale);
    host_.watchdog = watchdog_.get();
  }
  User TheUser() const {
    User user;
    user.id = 3;
    return user;
  }
  // Connected and watched. Without ticks the tests call the checks themselves, and no tick
  // interleaves with them.
  void ConnectAndWatch(bool ticking = false) {
    host_.connect();
    watchdog_->startInternetWatchdog(TheUser());
    // The timer has to exist as a child once the start has returned, since findChild gives null
    // when there is none. A later startInternetWatchdog() sets ticks going again.
    if (!ticking) watchdog_->findChild<QTimer*>()->stop();
  }
  // Works on a copy, so the host's own record stays whole for later expectations.
  QStringList CallsExceptAccess() const {
    QStringList calls = host_.calls;
    calls.removeIf([](const QString& call) { return call.startsWith(QStringLiteral("fetch")); });
    return calls;
  }
  // The watchdog stopped the tunnel for lost physical network: two looks down, twice.
  void LosePhysicalNetwork() {
    // Each check looks twice and sees the network down both times, which counts as one loss; the
    // second check makes it two and stops the tunnel.
    host_.physical = {false};
    Await(watchdog_->checkWhileRunning());
    Await(watchdog_->checkWhileRunning());
    // A failed ASSERT leaves only this helper, not the test that called it, so the expectations
    // after the call would still run.
    ASSERT_TRUE(watchdog_->autoReconnectWanted());
    ASSERT_FALSE(host_.connected);
    // The network is back and the record empty, so what a test finds afterwards comes from the
    // reconnection alone.
    host_.physical = {true};
    host_.calls.clear();
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<ConnectivityMonitor> monitor_ = std::make_shared<ConnectivityMonitor>(kScale);
  ScriptedHost host_{clock_};
  // Declared last and so destroyed first, while the host, the monitor and the clock that it was
  // given are still there.
  std::unique_ptr<InternetWatchdog> watchdog_;
};

TEST_F(InternetWatchdogTest, PeriodIsChosenAtStartByWhetherTheApplicationIsInFront) {
  // Unscaled, so that the period can be compared with the real 45 s and 15 s.
  Make(TimeScale{});
  host_.lifecycle = Qt::ApplicationInactive;
  watchdog_->startInternetWatchdog(std::nullopt);
  EXPECT_EQ(watchdog_->period(), 45s);
  host_.lifecycle = Qt::ApplicationActive;
  // Coming to the front doesn't change the period of a run under way; only the next start reads
  // the state again and takes 15 s.
  EXPECT_EQ(watchdog_->period(), 45s);
  watchdog_->startInternetWatchdog(std::nullopt);
  EXPECT_EQ(watchdog_->period(), 15s);
  watchdog_->stopInternetWatchdog();
  EXPECT_FALSE(watchdog_->running());
}

TEST_F(InternetWatchdogTest, EachTickChecksTheRunningTunnel) {
  ConnectAndWatch(true);
  // The clock stands still in this test, so the grace never ends and each tick goes no further
  // than the physical look.
  host_.grace = clock_->monotonicNow() + 8s;
  // Scaled, a tick comes every 150 ms.
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.physicalChecks >= 2; }, 2s));
  watchdog_->stopInternetWatchdog();
  const int checks = host_.physicalChecks;
  // The condition never holds, so this just runs the event loop for 400 ms, long enough for two
  // more ticks at 150 ms if the timer were still alive.
  ProcessEventsUntil([] { return false; }, 400ms);
  EXPECT_EQ(host_.physicalChecks, checks);
}

// While connected the engine's life is asked on a short period of its own: a running engine
// changes nothing; one gone stops the tunnel at once, keeps the watchdog for its reconnection
// and cools nothing.
TEST_F(InternetWatchdogTest, TheLivenessLookStopsATunnelWhoseEngineIsGone) {
  // Unscaled: no tick of the watchdog's own comes during the test.
  Make(TimeScale{});
  // Set before the watchdog starts. At 20 ms, the 150 ms of waiting below leaves room for several
  // looks at a running engine.
  watchdog_->setLivenessPeriod(20ms);
  ConnectAndWatch(true);
  host_.engineRunning = true;
  ProcessEventsUntil([] { return false; }, 150ms);
  EXPECT_TRUE(host_.calls.isEmpty()) << host_.calls.join(", ").toStdString();
  host_.engineRunning = false;
  // Waits for the second call as well, because connected turns false inside the stop, before the
  // reconnection is asked for.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !host_.connected && host_.calls.size() >= 2; }, 5s));
  // Time for further looks: a second stop or request for the same dead engine would show up in the
  // exact list below, as would a markServerBad.
  ProcessEventsUntil([] { return false; }, 100ms);
  EXPECT_EQ(host_.calls,
            (QStringList{QStringLiteral("stopVpn keep=true user=false"),
                         QStringLiteral("reconnectRequired VPN tunnel lost internet")}));
  EXPECT_TRUE(watchdog_->autoReconnectWanted());
  EXPECT_TRUE(watchdog_->running());
}

TEST_F(InternetWatchdogTest, ConnectivityChangeIsLoggedAtOnceAndCheckedOnceItSettles) {
  // Unscaled, so no tick comes during the test.
  Make(TimeScale{});
  ConnectAndWatch();
  // Keeps the check that follows the settling short: it takes the physical look and then writes
  // the deferral line awaited below.
  host_.grace = clock_->monotonicNow() + 8s;
  LogCapture log;
  emit monitor_->connectivityChanged(QStringLiteral("[ethernet]"));
  ProcessEventsUntil([] { return false; }, 50ms);
  EXPECT_TRUE(
      log.lines.contains(QStringLiteral("Internet watchdog: connectivity changed: [ethernet]")));
  // The change alone is only logged; a network still in motion isn't looked at until it settles.
  EXPECT_EQ(host_.physicalChecks, 0);
  emit monitor_->connectivitySettled();
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return log.lines.contains(
        QStringLiteral("Internet watchdog: tunnel check deferred during short start grace"));
  }));
  EXPECT_EQ(host_.physicalChecks, 1);
  // A stopped watchdog no longer listens.
  watchdog_->stopInternetWatchdog();
  emit monitor_->connectivitySettled();
  ProcessEventsUntil([] { return false; }, 50ms);
  EXPECT_EQ(host_.physicalChecks, 1);
}

struct PassiveCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within the suite.
  const char* name;
  bool suspicious;
  // The two readings of the sample.
  std::deque<std::optional<Traffic>> traffic;
  // The probe window is due.
  bool windowDue;
  bool expectProbe;
  // The probe passes when run; its result is the answer.
  bool expectHealthy;
};

// GoogleTest finds this by the type's namespace and uses it in failure messages, which would
// otherwise show the raw bytes of the struct.
void PrintTo(const PassiveCase& c, std::ostream* out) {
  *out << c.name;
}

class PassiveCheckTest : public InternetWatchdogTest,
                         public ::testing::WithParamInterface<PassiveCase> {};

TEST_P(PassiveCheckTest, ProbesOnlyWhenTrafficLooksIdleOrAfterAFailure) {
  const PassiveCase& c = GetParam();
  host_.connect();
  host_.traffic = c.traffic;
  host_.probe = {false};
  // Pushes the window into the future. A newly made watchdog counts as due, which the cases with
  // windowDue set rely on.
  if (!c.windowDue) watchdog_->_scheduleNextActiveProbeWindow();
  EXPECT_EQ(Await(watchdog_->checkVpnTunnelPreferPassive(c.suspicious)), c.expectHealthy);
  EXPECT_EQ(host_.calls.contains(QStringLiteral("probe vpn.example.test")), c.expectProbe);
  // Suspicion probes whatever the window says, so the new window is expected only where idle
  // counters led to the probe.
  if (c.expectProbe && !c.suspicious) {
    // Probing idle counters opens the next window 45 to 75 s later.
    ASSERT_TRUE(watchdog_->nextActiveProbeAt());
    const auto wait = *watchdog_->nextActiveProbeAt() - clock_->monotonicNow();
    EXPECT_GE(wait, 45s);
    EXPECT_LE(wait, 75s);
  }
}

// What counts is the difference between the two readings. A download of 129 proves life without a
// probe even when the window is due; at 128 the tunnel is idle and the window decides. Upload of
// 513 with no download asks for a probe before the window, while 512 is still idle. Under
// suspicion even a download of 100000 doesn't spare the probe.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveCheckTest,
    ::testing::Values(
        PassiveCase{
            "Download129Healthy", false, {Traffic{0, 0}, Traffic{129, 0}}, true, false, true},
        PassiveCase{
            "Download128WindowNotDue", false, {Traffic{0, 0}, Traffic{128, 0}}, false, false, true},
        PassiveCase{
            "Download128WindowDue", false, {Traffic{0, 0}, Traffic{128, 0}}, true, true, false},
        PassiveCase{"UploadOnlyProbesBeforeTheWindow",
                    false,
                    {Traffic{0, 0}, Traffic{0, 513}},
                    false,
                    true,
                    false},
        PassiveCase{"Upload512IsIdle", false, {Traffic{0, 0}, Traffic{0, 512}}, false, false, true},
        PassiveCase{"SuspiciousProbesAtOnce",
                    true,
                    {Traffic{0, 0}, Traffic{100000, 0}},
                    false,
                    true,
                    false},
        // A failed read is no sample: the big counter after it is not traffic.
        PassiveCase{"FailedFirstReadIsNoSample",
                    false,
                    {std::nullopt, Traffic{10000000, 0}},
                    true,
                    true,
                    false},
        PassiveCase{
            "FailedSecondReadIsNoSample", false, {Traffic{0, 0}, std::nullopt}, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConfirmCase {
  const char* name;
  bool engineRunning;
  std::deque<std::optional<Traffic>> traffic;
  // The first probe has already failed when the confirmation is called, so this answers the one
  // that the confirmation makes itself.
  bool secondProbe;
  bool expectDead;
};

void PrintTo(const ConfirmCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfirmDeathTest : public InternetWatchdogTest,
                         public ::testing::WithParamInterface<ConfirmCase> {};

// The evidence is taken in order: the engine, a traffic sample over 2 s, a second probe, a traffic
// sample over 3 s. The first sign of life ends the search, and only a search without one gives the
// tunnel up.
TEST_P(ConfirmDeathTest, KeepsTheTunnelOnAnyEvidenceOfLife) {
  const ConfirmCase& c = GetParam();
  host_.connect();
  host_.engineRunning = c.engineRunning;
  host_.traffic = c.traffic;
  host_.probe = {c.secondProbe};
  EXPECT_EQ(Await(watchdog_->_confirmVpnTunnelDeadAfterProbeFailure()), c.expectDead);
}

// An engine that isn't running settles it, even with 1000 of traffic and a passing probe on offer.
// Four readings make two samples: 0, 0, 0, 129 is idle before the probe and alive after it. With
// the failed reads each sample lacks its first reading, so neither counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmDeathTest,
    ::testing::Values(
        ConfirmCase{"EngineNotRunning", false, {Traffic{0, 0}, Traffic{1000, 0}}, true, true},
        ConfirmCase{"IncomingTrafficIn2s", true, {Traffic{0, 0}, Traffic{129, 0}}, false, false},
        ConfirmCase{"SecondProbePasses", true, {Traffic{0, 0}}, true, false},
        ConfirmCase{"TrafficIn3sAfterTheProbe",
                    true,
                    {Traffic{0, 0}, Traffic{0, 0}, Traffic{0, 0}, Traffic{129, 0}},
                    false,
                    false},
        ConfirmCase{"NoEvidence", true, {Traffic{0, 0}}, false, true},
        // A failed read taken as zero would make the next reading 10 MB of traffic.
        ConfirmCase{"FailedReadsAreNoTraffic",
                    true,
                    {std::nullopt, Traffic{10000000, 0}, std::nullopt, Traffic{20000000, 0}},
                    false,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InternetWatchdogTest, ThreeConfirmedFailuresStopCoolAndAskForAReconnect) {
  ConnectAndWatch();
  // 1000 characters, of which the report keeps the last 800: 700 times "a" and all 100 "z".
  // Cutting from the front keeps the newest part of the text.
  host_.xrayError = QString(900, QLatin1Char('a')) + QString(100, QLatin1Char('z'));
  host_.traffic = {Traffic{0, 0}};
  host_.probe = {false};
  host_.engineRunning = true;
  Await(watchdog_->checkWhileRunning());
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(watchdog_->tunnelFailureCount(), 2);
  EXPECT_TRUE(host_.connected);
  // Two checks but one request, because the clock hasn't moved and the access is asked for at most
  // once a minute.
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 1);

  host_.calls.clear();
  Await(watchdog_->checkWhileRunning());
  const QString report = QStringLiteral(
                             "report vpn_tunnel_dead server=7 host=vpn.example.test "
                             "connectedFor=42s xray=\"") +
                         QString(700, QLatin1Char('a')) + QString(100, QLatin1Char('z')) +
                         QLatin1Char('"');
  // The strict probe of the check, then the confirmation's second one.
  EXPECT_EQ(host_.calls,
            (QStringList{
                QStringLiteral("probe vpn.example.test"), QStringLiteral("probe vpn.example.test"),
                QStringLiteral("markServerBad 7"), QStringLiteral("stopVpn keep=true user=false"),
                report, QStringLiteral("reconnectRequired VPN tunnel lost internet")}));
  // The tunnel is down but the wish and the run remain, so later ticks can reconnect. The failure
  // count starts again from 0 for the next session.
  EXPECT_TRUE(watchdog_->autoReconnectWanted());
  EXPECT_TRUE(watchdog_->running());
  EXPECT_EQ(watchdog_->tunnelFailureCount(), 0);
  EXPECT_FALSE(watchdog_->watchdogCheckInProgress());
}

TEST_F(InternetWatchdogTest, TwoFailuresThenAHealthyCheckResetTheCount) {
  ConnectAndWatch();
  host_.traffic = {Traffic{0, 0}};
  // Below three failures a check makes one probe: the first two take a false each and the third
  // takes the true. The confirmation's extra probe belongs to the third failure only.
  host_.probe = {false, false, true};
  Await(watchdog_->checkWhileRunning());
  Await(watchdog_->checkWhileRunning());
  // Starts after the two failures, so the recovery line can only come from the third check.
  LogCapture log;
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(watchdog_->tunnelFailureCount(), 0);
  EXPECT_TRUE(log.lines.contains(
      QStringLiteral("Internet watchdog: VPN internet recovered, resetting failures")));
  EXPECT_TRUE(host_.connected);
}

TEST_F(InternetWatchdogTest, ACheckThatOutlivesAUserStopChangesNothing) {
  ConnectAndWatch();
  host_.traffic = {Traffic{0, 0}};
  host_.probe = {false};
  Await(watchdog_->checkWhileRunning());
  Await(watchdog_->checkWhileRunning());
  host_.calls.clear();
  // The stop lands inside the probe that would be the third failure in a row. The probe still
  // answers false, but for a session that is already over.
  host_.duringProbe = [&] { host_.userStop(); };
  Await(watchdog_->checkWhileRunning());
  // One probe and nothing after it: no confirmation, no cooled server, no second stop and no
  // report.
  EXPECT_EQ(CallsExceptAccess(), QStringList{QStringLiteral("probe vpn.example.test")});
  EXPECT_FALSE(watchdog_->autoReconnectWanted());
}

TEST_F(InternetWatchdogTest, PhysicalNetworkDownAtTwoLooksStopsTheTunnel) {
  ConnectAndWatch();
  // Down, then up a second later: the count goes back to 0.
  host_.physical = {false, true};
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(watchdog_->physicalLossCount(), 0);
  EXPECT_EQ(host_.physicalChecks, 2);

  host_.physical = {false};
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(watchdog_->physicalLossCount(), 1);
  EXPECT_TRUE(host_.connected);
  host_.calls.clear();
  Await(watchdog_->checkWhileRunning());
  // No markServerBad here: a lost physical network says nothing against the server.
  EXPECT_EQ(host_.calls, (QStringList{QStringLiteral("stopVpn keep=true user=false"),
                                      QStringLiteral("resetRunningSession"),
                                      QStringLiteral("reconnectRequired (no text)")}));
  EXPECT_TRUE(watchdog_->autoReconnectWanted());
  EXPECT_TRUE(watchdog_->running());
  // None of the three checks got as far as the counters, not even the first, where the network
  // came back at the second look.
  EXPECT_EQ(host_.trafficReads, 0);
}

TEST_F(InternetWatchdogTest, AFailedStopEndsTheCheckAndReachesTheLog) {
  // Needs real ticks, because a check awaited by the test would throw into the test instead of
  // reaching the log.
  ConnectAndWatch(true);
  host_.physical = {false};
  host_.stopFails = true;
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(watchdog_->physicalLossCount(), 1);
  // The second loss, from a tick: the stop's failure is passed on to the tick, which logs it.
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return host_.calls.contains(QStringLiteral("logError internetWatchdog")); }, 2s));
  // The flag is cleared on the way out even when the check ends with an exception.
  EXPECT_FALSE(watchdog_->watchdogCheckInProgress());
  // The stop failed, so the check never reached the step that asks for a reconnection.
  EXPECT_FALSE(host_.calls.contains(QStringLiteral("reconnectRequired (no text)")));
}

TEST_F(InternetWatchdogTest, ReconnectsAfterTheWaitAtMostFiveTimes) {
  ConnectAndWatch();
  LosePhysicalNetwork();

  // The internet not back yet: no attempt is counted.
  host_.realInternet = false;
  Await(watchdog_->tryAutoReconnectIfNeeded());
  EXPECT_EQ(watchdog_->autoReconnectAttempts(), 0);
  host_.realInternet = true;

  // Each attempt comes 60 s (scaled: 600 ms) after the internet came back.
  for (int attempt = 1; attempt <= kMaxAutoReconnectAttempts; ++attempt) {
    // Measured on the real clock, because this wait runs on a scaled timer and the TestClock
    // doesn't move with it.
    const auto began = std::chrono::steady_clock::now();
    Await(watchdog_->tryAutoReconnectIfNeeded());
    EXPECT_GE(std::chrono::steady_clock::now() - began, kScale(kAutoReconnectWait));
    // The host's starts don't connect here, so nothing resets the count between the rounds.
    EXPECT_EQ(watchdog_->autoReconnectAttempts(), attempt);
  }
  EXPECT_EQ(host_.calls.count(QStringLiteral("startVpn user=3 server=7")), 5);
  EXPECT_EQ(host_.calls.count(QStringLiteral("currentUser 3")), 5);
  // The sixth return of the internet without a success ends the automatic attempts.
  host_.calls.clear();
  Await(watchdog_->tryAutoReconnectIfNeeded());
  // Nothing tries again by itself: the user is told to connect.
  EXPECT_EQ(host_.calls,
            QStringList{QStringLiteral(
                "error The VPN could not reconnect automatically. Please connect again.")});
  EXPECT_FALSE(watchdog_->autoReconnectWanted());
  // With the wish gone a further call returns without effect, and the error isn't shown twice.
  Await(watchdog_->tryAutoReconnectIfNeeded());
  EXPECT_EQ(host_.calls.size(), 1);
}

TEST_F(InternetWatchdogTest, ASuccessfulReconnectEndsTheWish) {
  ConnectAndWatch();
  LosePhysicalNetwork();
  host_.startConnects = true;
  Await(watchdog_->tryAutoReconnectIfNeeded());
  EXPECT_EQ(host_.calls, (QStringList{QStringLiteral("currentUser 3"),
                                      QStringLiteral("startVpn user=3 server=7")}));
  EXPECT_TRUE(host_.connected);
  EXPECT_FALSE(watchdog_->autoReconnectWanted());
  // Success clears the count too, so the next loss has all five attempts again.
  EXPECT_EQ(watchdog_->autoReconnectAttempts(), 0);
}

TEST_F(InternetWatchdogTest, ATickWhileDisconnectedReconnects) {
  ConnectAndWatch();
  LosePhysicalNetwork();
  host_.startConnects = true;
  // A new run ticks; the wish to reconnect outlives the old one.
  watchdog_->startInternetWatchdog(TheUser());
  // Needs one tick of 150 ms and the 600 ms wait; 3 s leaves room for a slow machine.
  ASSERT_TRUE(ProcessEventsUntil([&] { return host_.connected; }, 3s));
  // More ticks fall into the 600 ms wait, yet only one start results: a reconnection under way
  // isn't begun a second time.
  EXPECT_EQ(host_.calls.count(QStringLiteral("startVpn user=3 server=7")), 1);
}

// Whatever happens during the 60 s wait that makes the reconnection unwanted.
struct DuringWaitCase {
  const char* name;
  std::function<void(ScriptedHost&, InternetWatchdog&)> happen;
};

void PrintTo(const DuringWaitCase& c, std::ostream* out) {
  *out << c.name;
}

class ReconnectWaitTest : public InternetWatchdogTest,
                          public ::testing::WithParamInterface<DuringWaitCase> {};

TEST_P(ReconnectWaitTest, NoReconnectionOnceItIsNoLongerWanted) {
  ConnectAndWatch();
  LosePhysicalNetwork();
  // Fires 150 ms into the 600 ms wait, from the event loop that Await runs, so the captured
  // references are still valid.
  QTimer::singleShot(kScale(kAutoReconnectWait) / 4, [&] { GetParam().happen(host_, *watchdog_); });
  Await(watchdog_->tryAutoReconnectIfNeeded());
  EXPECT_TRUE(host_.calls.filter(QStringLiteral("startVpn")).isEmpty())
      << host_.calls.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(watchdog_->watchdogCheckInProgress());
}

// Each case takes away something the reconnection needs after its wait: the wish, the session's
// generation, a session neither connected nor starting, or the same watchdog run. The start under
// way leaves the generation alone, so it has to be noticed by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectWaitTest,
    ::testing::Values(
        DuringWaitCase{"UserStop", [](ScriptedHost& host, InternetWatchdog&) { host.userStop(); }},
        // A cancel or a stop that left the wish alone still moved the session on.
        DuringWaitCase{"SessionMovedOn",
                       [](ScriptedHost& host, InternetWatchdog&) { ++host.generation; }},
        DuringWaitCase{
            "AutoReconnectReset",
            [](ScriptedHost&, InternetWatchdog& watchdog) { watchdog.resetAutoReconnect(); }},
        DuringWaitCase{"UserConnected",
                       [](ScriptedHost& host, InternetWatchdog&) {
                         ++host.generation;
                         host.connected = true;
                       }},
        DuringWaitCase{"UserStartUnderWay",
                       [](ScriptedHost& host, InternetWatchdog&) { host.starting = true; }},
        DuringWaitCase{"AnotherWatchdogRun",
                       [](ScriptedHost&, InternetWatchdog& watchdog) {
                         watchdog.startInternetWatchdog(std::nullopt);
                         // The wish outlives a run, so a tick of the new one could reconnect by
                         // itself and the test would see a start that the old attempt didn't make.
                         watchdog.findChild<QTimer*>()->stop();
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InternetWatchdogTest, AccessIsCheckedAgainNoSoonerThanAMinuteLater) {
  ConnectAndWatch();
  // The first check sees a download of 1000 and is healthy. After that the last reading repeats,
  // the tunnel looks idle, and the passing probe keeps it up.
  host_.traffic = {Traffic{0, 0}, Traffic{1000, 0}};
  host_.probe = {true};
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 1);
  clock_->advance(59s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 1);
  // 59 s and 1 s make exactly 60 s, which is already enough for the next request.
  clock_->advance(1s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 2);

  // A failing backend keeps the tunnel, and the minute still counts from that try.
  host_.accessFails = true;
  clock_->advance(60s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 3);
  EXPECT_TRUE(host_.calls.contains(QStringLiteral("logError _enforceRunningVpnAccessPolicy")));
  EXPECT_TRUE(host_.connected);
  EXPECT_FALSE(watchdog_->accessCheckInProgress());
  clock_->advance(30s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 3);

  // Never during a temporary key session.
  host_.tempSession = true;
  // 90 s have passed since the failed try, so only the temporary session can be holding the
  // request back.
  clock_->advance(60s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 3);
}

TEST_F(InternetWatchdogTest, AccessDeniedWhileRunningStopsTunnelAndWatchdog) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // The number 1 isn't a boolean, so the first reply denies and its own message is shown. The
  // second has no message and gets the general text.
  for (const Case& c : {
           // Only a boolean true grants.
           Case{R"({"can_start": 1, "reason": "plan_expired", "message": "Renew please."})",
                "error Renew please."},
           Case{R"({"can_start": false})",
                "error Your VPN allowance or subscription has ended. Please choose a plan."},
       }) {
    SCOPED_TRACE(c.reply);
    host_.calls.clear();
    ConnectAndWatch();
    host_.access = Json::parse(c.reply);
    LogCapture log;
    Await(watchdog_->checkWhileRunning());
    // The stop doesn't keep the watchdog: a reconnection would only meet the same denial.
    EXPECT_EQ(host_.calls, (QStringList{QStringLiteral("fetchAccess 7"),
                                        QStringLiteral("stopVpn keep=false user=false"),
                                        QString::fromUtf8(c.error)}));
    EXPECT_FALSE(watchdog_->running());
    EXPECT_FALSE(watchdog_->autoReconnectWanted());
    EXPECT_EQ(host_.trafficReads, 0);
    EXPECT_TRUE(log.all().contains(QStringLiteral("VpnProvider running access revoked: server=7")));
  }
}

// Each try of the running access check has 5 s (50 ms here); a try that runs out is made once
// more. Two that run out keep the tunnel; a second one that answers decides.
TEST_F(InternetWatchdogTest, TheRunningAccessCheckHasItsOwnLimitAndOneRetry) {
  struct Case {
    const char* name;
    std::deque<std::chrono::milliseconds> delays;
    bool stopped;
  };
  for (const Case& c :
       {Case{"both tries run out", {10s}, false}, Case{"the retry answers", {10s, 0ms}, true}}) {
    SCOPED_TRACE(c.name);
    host_.calls.clear();
    clock_->advance(60s);  // the case before asked the backend
    ConnectAndWatch();
    // A denial in both cases, so whether the tunnel stops shows whether an answer came in time.
    host_.access = Json::parse(R"({"can_start": false})");
    host_.accessDelays = c.delays;
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(Await(watchdog_->_enforceRunningVpnAccessPolicy()), c.stopped);
    // Well below the 10 s that a slow answer takes, which shows that the check gave up on it
    // instead of waiting it out.
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_EQ(host_.calls.count(QStringLiteral("fetchAccess 7")), 2);
    EXPECT_EQ(host_.calls.contains(QStringLiteral("logError _enforceRunningVpnAccessPolicy")),
              !c.stopped);
    EXPECT_EQ(host_.calls.contains(QStringLiteral("stopVpn keep=false user=false")), c.stopped);
    EXPECT_EQ(host_.connected, !c.stopped);
    EXPECT_FALSE(watchdog_->accessCheckInProgress());
  }
}

// The user stops and connects again while the running access check waits for the backend: the
// late denial is the stopped session's and touches nothing of the new one.
TEST_F(InternetWatchdogTest, ALateDenialLeavesTheNextSessionAlone) {
  ConnectAndWatch();
  host_.access = Json::parse(R"({"can_start": false})");
  // Shorter than the scaled limit of 50 ms, so the denial arrives within the first try instead of
  // being dropped as too late.
  host_.accessDelays = {30ms};
  host_.startConnects = true;
  // A QCoro task runs at once up to its first suspension, so the request is already out when the
  // user stops on the next line.
  QCoro::Task<bool> check = watchdog_->_enforceRunningVpnAccessPolicy();
  host_.userStop();
  Await(host_.startVpn(TheUser(), host_.server));
  // Drops the request and the new start, so the list must stay empty once the late denial arrives.
  host_.calls.clear();
  EXPECT_FALSE(Await(std::move(check)));
  EXPECT_TRUE(host_.calls.isEmpty()) << host_.calls.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(host_.connected);
  EXPECT_TRUE(watchdog_->running());
  EXPECT_FALSE(watchdog_->accessCheckInProgress());
}

TEST_F(InternetWatchdogTest, ATickWithinTheStartGraceDefersTheTunnelCheck) {
  ConnectAndWatch();
  host_.grace = clock_->monotonicNow() + 8s;
  LogCapture log;
  Await(watchdog_->checkWhileRunning());
  EXPECT_TRUE(log.lines.contains(
      QStringLiteral("Internet watchdog: tunnel check deferred during short start grace")));
  EXPECT_EQ(host_.trafficReads, 0);
  // Brings the clock to the very end of the grace, which no longer defers; the two reads below are
  // the two ends of one traffic sample.
  clock_->advance(8s);
  Await(watchdog_->checkWhileRunning());
  EXPECT_EQ(host_.trafficReads, 2);
}

}  // namespace
}  // namespace tovi::app
