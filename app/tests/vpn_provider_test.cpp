// The connection state holder: the connection clock on a test clock (with a wall-clock step
// back), the launch check through the host's real bridge with scripted service replies, the
// saved session state in a real INI file, the readiness count and the per-field change signals.
#include "providers/vpn_provider.h"
#include "vpn_test_parts.h"

#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "await_task.h"
#include "exceptions/api_exception.h"
#include "exceptions/error_messages.h"
#include "exceptions/state_error.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "scripted_vpn_host.h"
#include "services/auth_service.h"
#include "services/settings_preferences_store.h"
#include "services/vpn_channel_exception.h"
#include "test_clock.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LogCapture;
using testing::ScriptedVpnHost;
using testing::ScriptedVpnReply;
using testing::TestClock;
using State = VpnViewState;

// One host name for all the tests here. SavesTheSessionWithTheAddressScrambled searches the raw
// INI file for this exact text, so no other stored key or value may contain it.
constexpr char kHost[] = "vpn.example.test";

// Each call builds a new object, so two calls with the same id still give different pointers. A
// test about setting the same server twice has to keep one pointer and pass it again.
std::shared_ptr<VpnServer> Server(std::int64_t id, const QString& host) {
  auto server = std::make_shared<VpnServer>();
  server->id = id;
  server->host = host;
  server->name = QStringLiteral("Server %1").arg(id);
  server->available = true;
  return server;
}

// Joins a provider to a scripted host over one messenger and gives it a clock that moves only when
// a test moves it. Tests put the provider into a state through its underscore methods, then
// compare its fields, its signals or the list of methods the host was asked for.
class VpnProviderTest : public ::testing::Test {
 protected:
  // Starts from the shared test parts and replaces those these tests control. The messenger is a
  // parameter so that a test can pair a provider with a host of its own; clock_ is shared by every
  // provider made here, so advancing it moves the time for all of them.
  std::unique_ptr<VpnProvider> MakeProvider(channel::ChannelMessenger& messenger,
                                            std::shared_ptr<PreferencesStore> preferences) {
    VpnProvider::Parts parts = testing::VpnTestParts(messenger, TimeScale{0.1});
    parts.preferences = std::move(preferences);
    parts.apiService = std::make_shared<ApiService>(
        std::make_shared<AuthService>(std::make_shared<testing::MemorySecureStore>()));
    parts.clock = clock_;
    // The network failures of these tests find no internet, without asking anyone.
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return false; };
    return std::make_unique<VpnProvider>(std::move(parts));
  }

  // The state a running session leaves.
  void Connect(std::shared_ptr<VpnServer> server) {
    // The server and the start time go in before the timer starts, because the first clock update
    // runs at once: the tests expect the host in vpnIp() right after Connect, with no tick in
    // between.
    provider_->_setCurrentServer(std::move(server));
    provider_->_setVpnRunning(true);
    provider_->_setStartTime();
    provider_->_startTimer();
    provider_->_setState(State::connected);
  }

  // "00:00" and "-" are the same texts a fresh provider shows. The current server is not checked,
  // since some callers set one and others have none.
  void ExpectIdleAndReset() {
    EXPECT_EQ(provider_->viewState(), State::idle);
    EXPECT_FALSE(provider_->isVpnRunning());
    EXPECT_FALSE(provider_->startTime().started());
    EXPECT_FALSE(provider_->clockRunning());
    EXPECT_EQ(provider_->connectionTime(), "00:00");
    EXPECT_EQ(provider_->vpnIp(), "-");
  }

  // The order of these members matters. host_ and provider_ are built from messenger_, and
  // provider_ also takes clock_, so both must be declared earlier; destruction runs in reverse,
  // which ends the provider before the host and the messenger it talks through.
  channel::ChannelMessenger messenger_;
  ScriptedVpnHost host_{messenger_};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<VpnProvider> provider_ =
      MakeProvider(messenger_, std::make_shared<testing::MemoryPreferencesStore>());
};

// The empty request list at the end shows that building a provider asks the service nothing; the
// launch check is sent only when getVpnRunning is called.
TEST_F(VpnProviderTest, StartsWithTheInitialValues) {
  const VpnProvider& p = *provider_;
  EXPECT_EQ(p.viewState(), State::idle);
  EXPECT_FALSE(p.isVpnRunning() || p.startInProgress() || p.switchingServer() || p.isBusy());
  EXPECT_FALSE(p.appReady());
  EXPECT_FALSE(p.error().has_value());
  EXPECT_EQ(p.currentServer(), nullptr);
  EXPECT_FALSE(p.currentUser().has_value());
  EXPECT_EQ(p.selectionMode(), ServerSelectionMode::automatic);
  EXPECT_FALSE(p.selectedCountry() || p.manualPinnedServerId());
  EXPECT_EQ(p.connectionTime(), "00:00");
  EXPECT_EQ(p.appsFilterMode(), "allow");
  EXPECT_TRUE(p.selectedApps().isEmpty());
  EXPECT_EQ(p.lifecycleState(), Qt::ApplicationActive);
  EXPECT_FALSE(p.cancelRequested());
  EXPECT_EQ(p.sessionGeneration(), 0u);
  EXPECT_EQ(p.vpnIp(), "-");
  EXPECT_FALSE(p.startGraceUntil().has_value());
  EXPECT_TRUE(host_.requests().empty());
}

// The position is what the screens turn into a text; the names are what log lines write.
TEST_F(VpnProviderTest, ViewStatesKeepTheirOrderAndNames) {
  // The row index is the expected numeric value, so a state inserted in the middle shifts all
  // later ones and fails here. A state added after error needs a row of its own, and the loop in
  // the next test, which ends at error, needs a new bound.
  const std::vector<std::pair<State, const char*>> states = {
      {State::idle, "idle"},
      {State::loadingServer, "loadingServer"},
      {State::preparing, "preparing"},
      {State::connecting, "connecting"},
      {State::connected, "connected"},
      {State::disconnecting, "disconnecting"},
      {State::reconnectRequired, "reconnectRequired"},
      {State::error, "error"}};
  for (std::size_t position = 0; position < states.size(); ++position) {
    // For example, connecting is row 3: its value must be 3 and its text
    // "VpnViewState.connecting".
    const auto& [state, name] = states[position];
    EXPECT_EQ(static_cast<int>(state), static_cast<int>(position)) << name;
    EXPECT_EQ(VpnProvider::toString(state), QStringLiteral("VpnViewState.") + name);
  }
}

TEST_F(VpnProviderTest, BusyWhileAnOperationRunsOrTheServerChanges) {
  // The states in which isBusy() is true by themselves. The others, such as connected or error,
  // count as busy only while switchingServer is set, so each state is checked with that flag off
  // and then on.
  const std::set<State> busy = {State::loadingServer, State::preparing, State::connecting,
                                State::disconnecting};
  for (int value = 0; value <= static_cast<int>(State::error); ++value) {
    const auto state = static_cast<State>(value);
    provider_->_setState(state);
    // The previous pass left the flag on, which would make every state look busy.
    provider_->_setSwitchingServer(false);
    EXPECT_EQ(provider_->isBusy(), busy.count(state) == 1)
        << VpnProvider::toString(state).toStdString();
    provider_->_setSwitchingServer(true);
    EXPECT_TRUE(provider_->isBusy()) << VpnProvider::toString(state).toStdString();
  }
}

// The elapsed time of the running session, each row after a fresh start.
TEST_F(VpnProviderTest, ClockShowsTheElapsedTime) {
  struct Row {
    std::chrono::milliseconds elapsed;
    const char* text;
  };
  // Whole seconds are cut, not rounded: 999 ms is still "00:00", and 1 h 59 min 59 s 999 ms is
  // 7199 full seconds, "01:59:59". The hours appear from 3600 s on and grow past two digits at 100
  // h instead of wrapping.
  const std::vector<Row> rows = {
      {0ms, "00:00"},
      {999ms, "00:00"},
      {61s, "01:01"},
      {59min + 59s, "59:59"},
      {1h, "01:00:00"},
      {1h + 59min + 59s + 999ms, "01:59:59"},
      {99h + 59min + 59s, "99:59:59"},
      {100h, "100:00:00"},
      {100h + 1min + 1s, "100:01:01"},
  };
  for (const Row& row : rows) {
    // A new start takes its stamp from where the clock now stands, so the time advanced by earlier
    // rows does not add up. The text must also drop back to "00:00" from the previous row's value.
    Connect(Server(7, kHost));
    EXPECT_EQ(provider_->connectionTime(), "00:00");
    EXPECT_EQ(provider_->vpnIp(), kHost);  // the first update runs at once
    clock_->advance(row.elapsed);
    // Called directly so that the row does not have to wait for the real one-second timer.
    provider_->_updateConnectionTime();
    EXPECT_EQ(provider_->connectionTime(), row.text) << row.elapsed.count();
  }
  provider_->_resetRunningSession();
  EXPECT_EQ(provider_->connectionTime(), "00:00");
  EXPECT_EQ(provider_->vpnIp(), "-");
  EXPECT_FALSE(provider_->clockRunning());
  // Stopped: an update changes nothing.
  clock_->advance(5s);
  provider_->_updateConnectionTime();
  EXPECT_EQ(provider_->connectionTime(), "00:00");
  EXPECT_EQ(provider_->vpnIp(), "-");
}

// The user or the time service sets the wall clock back: the elapsed time goes on, and the
// saved start keeps the stamp taken at the start.
TEST_F(VpnProviderTest, ClockIgnoresAWallClockStepBack) {
  // Read before Connect with no advance in between, so it equals the stamp the session takes and
  // can be compared with the saved start at the end.
  const QDateTime started = clock_->localNow();
  Connect(Server(7, kHost));
  clock_->advance(90s);
  // The wall clock now reads two hours before the start, so a difference of wall times would be
  // negative. The 90 s that were advanced must still show as "01:30".
  clock_->setLocal(started.addSecs(-2 * 3600));
  provider_->_updateConnectionTime();
  EXPECT_EQ(provider_->connectionTime(), "01:30");
  clock_->advance(1h);
  // The total is now 90 s + 3600 s = 3690 s, which is "01:01:30", although the wall clock reads a
  // full day before the start.
  clock_->setLocal(started.addDays(-1));
  provider_->_updateConnectionTime();
  EXPECT_EQ(provider_->connectionTime(), "01:01:30");
  EXPECT_EQ(provider_->startTime().startStampMs(), started.toMSecsSinceEpoch());
}

// The real 1 s timer: it reads the clock at every tick, and a tick that shows the same second
// changes nothing, so the screens redraw only when the time changes.
TEST_F(VpnProviderTest, ClockTicksEverySecondAndNotifiesOnlyOnChange) {
  Connect(Server(7, kHost));
  // Attached after Connect, so signals sent during the start are not counted.
  QSignalSpy changes(provider_.get(), &VpnProvider::connectionTimeChanged);
  // The condition is never true, so events run for the full 1300 ms, long enough for at least one
  // tick of the 1 s timer.
  testing::ProcessEventsUntil([] { return false; }, 1300ms);
  EXPECT_EQ(changes.count(), 0);  // the test clock stood still
  clock_->advance(5s);
  // The next tick is at most about a second away, and 2 s leaves room for it. One signal is
  // expected for the jump of five seconds: a tick shows the current time and does not replay the
  // seconds between.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return changes.count() > 0; }, 2s));
  EXPECT_EQ(provider_->connectionTime(), "00:05");
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(VpnProviderTest, ReadinessCountsOpenTasks) {
  // The signal follows changes of appReady, not of the count: one when it first becomes true, one
  // when the first begin makes it false, none for the second begin, and one when the last open
  // task completes, three in all.
  QSignalSpy ready(provider_.get(), &VpnProvider::appReadyChanged);
  // Without a matching begin: ready, notified once.
  provider_->completeAppReadinessTask();
  EXPECT_TRUE(provider_->appReady());
  provider_->completeAppReadinessTask();
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(provider_->readinessCount(), 0);

  // The two unmatched completes above left the count at 0, not at -2. Otherwise these two begins
  // would only bring it back to zero and the provider would still look ready.
  provider_->beginAppReadinessTask();
  provider_->beginAppReadinessTask();
  EXPECT_FALSE(provider_->appReady());
  EXPECT_EQ(ready.count(), 2);
  provider_->completeAppReadinessTask();
  EXPECT_FALSE(provider_->appReady());  // one still open
  provider_->completeAppReadinessTask();
  EXPECT_TRUE(provider_->appReady());
  EXPECT_EQ(ready.count(), 3);
}

// What the service answers "isRunning" at launch. Only a boolean true is a running tunnel.
TEST_F(VpnProviderTest, LaunchCheckStopsOnlyATunnelReportedAsBooleanTrue) {
  struct Row {
    const char* name;
    ScriptedVpnReply reply;
    bool stops;
  };
  // The rows after "false" are answers a loose conversion could take for true, or no answer at
  // all. None may cause a stop, and the two failures must not leave getVpnRunning as an exception,
  // since Await would pass it on and fail the test.
  const std::vector<Row> rows = {
      {"true", ScriptedVpnReply::ok(true), true},
      {"false", ScriptedVpnReply::ok(false), false},
      {"one", ScriptedVpnReply::ok(1), false},
      {"text", ScriptedVpnReply::ok("true"), false},
      {"map", ScriptedVpnReply::ok({{"running", true}}), false},
      {"null", ScriptedVpnReply::ok(nullptr), false},
      {"error", ScriptedVpnReply::error("NATIVE_FAILURE", "engine query failed"), false},
      {"not implemented", ScriptedVpnReply::unavailable(), false},
  };
  for (const Row& row : rows) {
    // Each row has its own messenger, host and provider, so the recorded methods start empty and
    // no scripted reply carries over from the row before.
    channel::ChannelMessenger messenger;
    ScriptedVpnHost host(messenger);
    const std::unique_ptr<VpnProvider> made =
        MakeProvider(messenger, std::make_shared<testing::MemoryPreferencesStore>());
    VpnProvider& provider = *made;
    host.script("isRunning", {row.reply});
    // Scripted in every row, though only the first should use it; an unwanted stop then shows as
    // an extra entry in methods().
    host.script("stop", {ScriptedVpnReply::ok(true)});
    // A session left in the holder's state is not adopted either way.
    provider._setVpnRunning(true);
    provider._setStartTime();
    provider._startTimer();
    provider._setState(State::connected);

    Await(provider.getVpnRunning());

    // The whole list is compared, so both an extra stop and a missing one fail, as does a second
    // query.
    const QStringList expected =
        row.stops ? QStringList{"isRunning", "stop"} : QStringList{"isRunning"};
    EXPECT_EQ(host.methods(), expected) << row.name;
    EXPECT_EQ(provider.viewState(), State::idle) << row.name;
    EXPECT_FALSE(provider.isVpnRunning()) << row.name;
    EXPECT_FALSE(provider.startTime().started()) << row.name;
    EXPECT_FALSE(provider.clockRunning()) << row.name;
    EXPECT_EQ(provider.connectionTime(), "00:00") << row.name;
  }
}

// However many callers, and whether they come at once or later: one stop.
TEST_F(VpnProviderTest, LaunchCheckStopsARunningTunnelOnce) {
  host_.script("isRunning", {ScriptedVpnReply::ok(true)});  // repeats
  // The delay keeps the stop in flight while the other callers get their answers, so they have to
  // join it rather than find it finished.
  host_.script("stop", {ScriptedVpnReply::ok(true, 200ms)});
  std::vector<QCoro::Task<void>> checks;
  // A QCoro task runs on its own up to its first wait, so all three queries are under way before
  // any task is awaited.
  for (int caller = 0; caller < 3; ++caller) checks.push_back(provider_->getVpnRunning());
  checks.push_back(provider_->_disconnectStaleSessionOnLaunch());
  for (QCoro::Task<void>& check : checks) Await(std::move(check));
  Await(provider_->getVpnRunning());

  // Three checks ask three times, and the direct call to _disconnectStaleSessionOnLaunch asks
  // nothing. The four share one stop. The late check asks once more and hears true again, yet
  // sends no second stop.
  EXPECT_EQ(host_.methods(),
            (QStringList{"isRunning", "isRunning", "isRunning", "stop", "isRunning"}));
  ExpectIdleAndReset();
}

// With a current server the stale session goes through the shared stop: stop, then wait until
// the engine reports stopped.
TEST_F(VpnProviderTest, LaunchCheckWithAServerUsesTheSharedStop) {
  provider_->_setCurrentServer(Server(7, kHost));
  // The first reply answers the launch check. After the stop, the wait asks again, hears that the
  // engine still runs, and ends at the false, which gives two more queries after "stop".
  host_.script("isRunning", {ScriptedVpnReply::ok(true), ScriptedVpnReply::ok(true),
                             ScriptedVpnReply::ok(false)});
  host_.script("stop", {ScriptedVpnReply::ok(true)});
  Await(provider_->getVpnRunning());
  EXPECT_EQ(host_.methods(), (QStringList{"isRunning", "stop", "isRunning", "isRunning"}));
  ExpectIdleAndReset();
}

TEST_F(VpnProviderTest, AFailingStaleStopIsLoggedAndStillEndsIdle) {
  LogCapture log;
  host_.script("isRunning", {ScriptedVpnReply::ok(true)});
  host_.script("stop", {ScriptedVpnReply::error("NATIVE_FAILURE", "routes are stuck")});
  // A state other than idle, so that ending idle is a real change and not just the initial value.
  provider_->_setState(State::connecting);
  // The failed stop must stay inside the check: Await would throw if the error reached the caller.
  Await(provider_->getVpnRunning());
  ExpectIdleAndReset();
  EXPECT_TRUE(log.all().contains("VpnProvider._disconnectStaleSessionOnLaunch failed: "))
      << log.all().toStdString();
  // The stop was made once: a later check does not try again.
  Await(provider_->getVpnRunning());
  EXPECT_EQ(host_.methods(), (QStringList{"isRunning", "stop", "isRunning"}));
}

// The stop outlives the holder: its completion finds nothing of it.
TEST_F(VpnProviderTest, AStaleStopMayOutliveTheHolder) {
  host_.script("isRunning", {ScriptedVpnReply::ok(true)});
  host_.script("stop", {ScriptedVpnReply::ok(true, 300ms)});
  QCoro::Task<void> check = provider_->getVpnRunning();
  // Two requests mean that the stop has been sent, and its 300 ms reply is still on the way when
  // the provider is destroyed in the next step.
  ASSERT_TRUE(host_.waitForRequests(2));
  provider_.reset();
  // What the check does after the stop's reply runs with the provider already gone, so code added
  // there must not touch its members without first finding out whether it still exists.
  Await(std::move(check));
  EXPECT_EQ(host_.methods(), (QStringList{"isRunning", "stop"}));
}

// The saved session state in a real INI file, read back as another process would.
class VpnProviderIniTest : public VpnProviderTest {
 protected:
  // Replaces the provider the base fixture built with one that writes to the file. clock_ and
  // messenger_ stay the same, so Connect works unchanged.
  void SetUp() override {
    ASSERT_TRUE(directory_.isValid());
    store_ = std::make_shared<SettingsPreferencesStore>(path_);
    store_->setValue(QStringLiteral("theme_mode"), QStringLiteral("dark"));
    provider_ = MakeProvider(messenger_, store_);
  }

  // Values are returned as text, so a saved true compares as "true" and an id as "42". A key that
  // is not stored is absent from the map, which lets tests tell a missing key from an empty value
  // by count().
  std::map<QString, QString> Stored() const {
    QSettings settings(path_, QSettings::IniFormat);
    std::map<QString, QString> values;
    for (const QString& key : settings.allKeys()) values[key] = settings.value(key).toString();
    return values;
  }

  // Must stay ahead of path_, whose initializer asks it for the file path.
  QTemporaryDir directory_;
  QString path_ = directory_.filePath(QStringLiteral("preferences.ini"));
  std::shared_ptr<SettingsPreferencesStore> store_;
};

TEST_F(VpnProviderIniTest, SavesTheSessionWithTheAddressScrambled) {
  const QDateTime started = clock_->localNow();
  Connect(Server(42, kHost));
  // Puts the moment of saving 3 s after the start, so the check of vpn_start_time can tell the
  // session's start from the time of the save.
  clock_->advance(3s);
  provider_->_saveState();

  std::map<QString, QString> stored = Stored();
  EXPECT_EQ(stored["vpn_running"], "true");
  EXPECT_EQ(stored["vpn_start_time"], QString::number(started.toMSecsSinceEpoch()));
  EXPECT_EQ(stored["vpn_server_id"], "42");
  EXPECT_TRUE(stored["vpn_ip"].startsWith("ENC1:")) << stored["vpn_ip"].toStdString();
  // The stored text must also decode to the exact host; the prefix alone would not show that the
  // address can be read back.
  EXPECT_EQ(SecurityKey::decodeWithKey(stored["vpn_ip"]), kHost);
  QFile file(path_);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Searches the raw bytes, so the plain host may not appear under any key, not only under vpn_ip.
  EXPECT_FALSE(file.readAll().contains(kHost));
  EXPECT_EQ(provider_->sessionStore().savedServerId(), 42);

  provider_->_clearState();
  // The new map replaces the old one, where lookups with [] would have added any missing key and
  // misled count().
  stored = Stored();
  for (const char* key : {"vpn_running", "vpn_start_time", "vpn_server_id", "vpn_ip"}) {
    EXPECT_EQ(stored.count(key), 0u) << key;
  }
  EXPECT_EQ(stored["theme_mode"], "dark");  // only the session's keys go
  EXPECT_FALSE(provider_->sessionStore().savedServerId().has_value());
}

// With no start time and no server, those two keys are left as they are; the address is "-"
// while the clock stands.
TEST_F(VpnProviderIniTest, SavesOnlyWhatTheHolderHas) {
  // Seeded because the provider has no server: a 9 that survives shows that _saveState neither
  // overwrites nor removes the key. The start time has no earlier value, so it must stay absent.
  store_->setValue(QStringLiteral("vpn_server_id"), 9);
  // Saving while nothing runs still writes the running flag, as "false", and an address, here the
  // "-" of a standing clock.
  provider_->_saveState();
  const std::map<QString, QString> stored = Stored();
  EXPECT_EQ(stored.at("vpn_running"), "false");
  EXPECT_EQ(stored.count("vpn_start_time"), 0u);
  EXPECT_EQ(stored.at("vpn_server_id"), "9");
  EXPECT_EQ(SecurityKey::decodeWithKey(stored.at("vpn_ip")), "-");
}

// A new account while the tunnel runs is saved with the session; while idle nothing is written.
TEST_F(VpnProviderIniTest, UpdatingTheUserSavesOnlyARunningSession) {
  User user;
  user.id = 5;
  user.name = QStringLiteral("Ada");
  // The account is taken over at once even though nothing is saved; only the write depends on a
  // running session.
  provider_->updateCurrentUser(user);
  EXPECT_EQ(Stored().count("vpn_running"), 0u);
  EXPECT_EQ(provider_->currentUser(), user);

  Connect(Server(42, kHost));
  // Removing the account goes the same way as setting one. The save covers the session as a whole,
  // so the server id is in the file although only the account changed.
  provider_->updateCurrentUser(std::nullopt);
  EXPECT_EQ(Stored().at("vpn_server_id"), "42");
  EXPECT_FALSE(provider_->currentUser().has_value());
}

// Every screen field has a change signal of its own.
TEST_F(VpnProviderTest, EveryPropertyHasItsOwnChangeSignal) {
  const QMetaObject& meta = VpnProvider::staticMetaObject;
  std::set<QByteArray> signalNames;
  // Starting at the offset leaves out properties inherited from QObject, such as objectName.
  for (int index = meta.propertyOffset(); index < meta.propertyCount(); ++index) {
    const QMetaProperty property = meta.property(index);
    ASSERT_TRUE(property.hasNotifySignal()) << property.name();
    // Two properties sharing a signal would fall together in the set and make it smaller than the
    // number of properties.
    signalNames.insert(property.notifySignal().name());
  }
  EXPECT_EQ(signalNames.size(),
            static_cast<std::size_t>(meta.propertyCount() - meta.propertyOffset()));
  // A fixed count, so adding or removing a property has to be a conscious change here. The steps
  // of the next test name each of the 15 at least once; a new property needs a step there too.
  EXPECT_EQ(signalNames.size(), 15u);
}

// Each change notifies exactly the fields it changed; a change to the same value notifies none.
TEST_F(VpnProviderTest, ChangesNotifyOnlyTheFieldsThatChanged) {
  const QMetaObject& meta = VpnProvider::staticMetaObject;
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
  for (int index = meta.propertyOffset(); index < meta.propertyCount(); ++index) {
    const QMetaProperty property = meta.property(index);
    // Spies come from the property list, so a new property is watched without further code, and an
    // unexpected signal from it fails the steps that do not name it.
    spies[property.name()] = std::make_unique<QSignalSpy>(provider_.get(), property.notifySignal());
  }
  VpnProvider& p = *provider_;
  // Kept in one variable because setting the same pointer again must signal nothing. A server
  // whose fields were edited in place therefore needs the explicit _notifyCurrentServerChanged.
  const std::shared_ptr<VpnServer> server = Server(7, kHost);
  User user;
  user.id = 5;
  // One change and the full set of properties that may signal for it; an empty set means the
  // change must stay silent.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::set<std::string> notified;
  };
  // The steps run in order on one provider, so moving one changes what later ones expect.
  // "switching" starts from the error state, which is not busy, so isBusy changes. "connecting"
  // then keeps it true, and so does the end of the switch, because connecting is busy by itself.
  // An error text outlives a state change without a text, which is why clearing it is a separate
  // step.
  const std::vector<Step> steps = {
      {"preparing", [&] { p._setState(State::preparing); }, {"viewState", "isBusy"}},
      {"same state with a text",
       [&] { p._setState(State::preparing, QStringLiteral("x")); },
       {"error"}},
      {"idle keeps the text", [&] { p._setState(State::idle); }, {"viewState", "isBusy"}},
      {"same text", [&] { p._setError(QStringLiteral("x")); }, {}},
      {"text cleared", [&] { p._setError(std::nullopt); }, {"error"}},
      {"error state", [&] { p._setState(State::error); }, {"viewState"}},
      {"switching", [&] { p._setSwitchingServer(true); }, {"switchingServer", "isBusy"}},
      {"switching while busy", [&] { p._setState(State::connecting); }, {"viewState"}},
      {"switching ends", [&] { p._setSwitchingServer(false); }, {"switchingServer"}},
      {"running", [&] { p._setVpnRunning(true); }, {"isVpnRunning"}},
      {"start in progress", [&] { p._setStartInProgress(true); }, {"startInProgress"}},
      {"server", [&] { p._setCurrentServer(server); }, {"currentServer"}},
      {"same server", [&] { p._setCurrentServer(server); }, {}},
      {"server changed in place", [&] { p._notifyCurrentServerChanged(); }, {"currentServer"}},
      {"user", [&] { p.updateCurrentUser(user); }, {"currentUser"}},
      {"same user", [&] { p.updateCurrentUser(user); }, {}},
      {"country",
       [&] { p._setSelection(ServerSelectionMode::manual, QStringLiteral("DE"), {}); },
       {"selectionMode", "selectedCountry"}},
      {"pinned",
       [&] { p._setSelection(ServerSelectionMode::manual, QStringLiteral("DE"), 7); },
       {"manualPinnedServerId"}},
      {"filter mode",
       [&] { p._setAppsFilterMode(QStringLiteral("disallow")); },
       {"appsFilterMode"}},
      {"programs", [&] { p._setSelectedApps({QStringLiteral("C:/a.exe")}); }, {"selectedApps"}},
      {"clock starts", [&] { p._setStartTime(), p._startTimer(); }, {}},
      {"tick, same second", [&] { clock_->advance(400ms), p._updateConnectionTime(); }, {}},
      {"tick, next second",
       [&] { clock_->advance(600ms), p._updateConnectionTime(); },
       {"connectionTime"}},
      {"clock stops", [&] { p._resetRunningSession(); }, {"connectionTime", "isVpnRunning"}},
      {"ready", [&] { p.completeAppReadinessTask(); }, {"appReady"}},
      {"lifecycle", [&] { p.didChangeAppLifecycleState(Qt::ApplicationHidden); }, {}},
      {"generation and cancel",
       [&] { p._advanceSessionGeneration(), p._setCancelRequested(true); },
       {}},
  };
  for (const Step& step : steps) {
    // Leaves only the signals of the coming step to be counted.
    for (auto& [name, spy] : spies) spy->clear();
    step.change();
    std::set<std::string> notified;
    for (auto& [name, spy] : spies) {
      // One change may signal a property once at most; a setter that signals twice would make the
      // screens redraw for nothing.
      EXPECT_LE(spy->count(), 1) << step.name << ": " << name;
      if (spy->count() > 0) notified.insert(name);
    }
    // Missing and extra signals both fail. In the clock steps, the start is silent because "00:00"
    // is already shown; 400 ms stays in the same second, and another 600 ms reaches 1000 ms, so
    // "00:01" signals.
    EXPECT_EQ(notified, step.notified) << step.name;
  }
  // These values send no property signal, so they are read directly to show that the silent steps
  // took effect. The generation started at 0 and was advanced once.
  EXPECT_EQ(p.lifecycleState(), Qt::ApplicationHidden);
  EXPECT_EQ(p.sessionGeneration(), 1u);
  EXPECT_TRUE(p.cancelRequested());
  EXPECT_EQ(p.currentServerMap().value("host").toString(), kHost);
  EXPECT_EQ(p.manualPinnedServerIdValue().toLongLong(), 7);
  EXPECT_EQ(p.serverSelection().selectedCountry, QStringLiteral("DE"));
}

TEST_F(VpnProviderTest, FriendlyErrorsComeFromTheChannelOrTheErrorMapper) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    QString message;
  };
  // Each kind of failure has its own source of text: a channel error gives its user message and
  // not the technical one, a backend error gives its own message, and anything else the generic
  // text, so "no server" is not shown to the user.
  const std::vector<Row> rows = {
      {"channel",
       std::make_exception_ptr(VpnChannelException(VpnChannelErrorCode::nativeFailure,
                                                   QStringLiteral("The VPN did not stop."),
                                                   QStringLiteral("technical"))),
       QStringLiteral("The VPN did not stop.")},
      {"backend",
       std::make_exception_ptr(
           ApiException(ApiErrorType::serverUnavailable, QStringLiteral("Server is busy."))),
       QStringLiteral("Server is busy.")},
      {"other", std::make_exception_ptr(StateError("no server")),
       QString::fromLatin1(messages::kGeneric)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Await(provider_->_friendlyErrorMessage(row.error)), row.message) << row.name;
  }

  // Created after the loop, so the count of one line below covers only what _handleProviderError
  // writes.
  LogCapture log;
  provider_->_setState(State::loadingServer);
  Await(provider_->_handleProviderError(rows[0].error, QStringLiteral("loadServer"),
                                        QStringLiteral("#0 loadServer")));
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_EQ(provider_->error(), rows[0].message);
  ASSERT_EQ(log.lines.size(), 1);
  // The line is built from the operation name, the exception's type and the stack passed in.
  // Neither the user message nor the technical text of the exception appears in it.
  EXPECT_EQ(log.lines[0], "VpnProvider.loadServer failed: VpnChannelException\n#0 loadServer");
}

// The native status feed is empty here: a subscription exists until it is disposed, and a
// second start keeps the first one instead of making another.
TEST_F(VpnProviderTest, StatusFeedSubscribesOnce) {
  EXPECT_EQ(provider_->statusSubscriptionToken(), nullptr);
  provider_->startListeningVpnStatus();
  // The address serves as the identity of the subscription: an unchanged pointer after the second
  // start means the first one was kept.
  const bool* first = provider_->statusSubscriptionToken();
  ASSERT_NE(first, nullptr);
  provider_->startListeningVpnStatus();
  EXPECT_EQ(provider_->statusSubscriptionToken(), first) << "a second subscription was made";
  EXPECT_TRUE(provider_->listeningVpnStatus());
  provider_->disposeListener();
  EXPECT_FALSE(provider_->listeningVpnStatus());
  EXPECT_EQ(provider_->statusSubscriptionToken(), nullptr);
  // Listening again after the dispose is a new subscription.
  provider_->startListeningVpnStatus();
  // Only checked for not being null. Comparing with the first pointer would prove nothing, since a
  // new allocation may get the freed address again.
  EXPECT_NE(provider_->statusSubscriptionToken(), nullptr);
  provider_->disposeListener();
  // Subscribing and disposing send no method request to the host.
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
}  // namespace tovi::app
