// The temporary key session: the "Get Key" request against the fake backend over real HTTPS
// (session request and messenger link), its temporary tunnel on a real connection state holder
// whose start and stop are scripted, and the tunnel's timer on shrunk time.
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/temporary_key_access.h"
#include "api_test_helpers.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "providers/api_provider.h"
#include "providers/temporary_vpn_session.h"
#include "providers/vpn_provider.h"
#include "tovi/channel/channel_messenger.h"
#include "utils/precise_wait.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tools::FakeBackend;
using tools::FakeReply;
using State = VpnViewState;

constexpr TimeScale kFast{0.05};         // the request's 12 s become 600 ms, the pause 100 ms
constexpr TimeScale kTunnelTime{0.001};  // a 600 s session lasts 600 ms
constexpr char kSessionPath[] = "/api/device/temp-key-session";
constexpr char kLinkPath[] = "/api/settings/telegram-url";
constexpr char kLink[] = "https://t.me/tovi_key_bot";

// Fills in only the id and the host, so Server(7) gets vpn7.example.test. The tests tell servers
// apart by the id that ScriptedStarter records.
std::shared_ptr<VpnServer> Server(std::int64_t id) {
  auto server = std::make_shared<VpnServer>();
  server->id = id;
  server->host = QStringLiteral("vpn%1.example.test").arg(id);
  return server;
}

// What happened on screen and in the connection manager, in order.
using Events = std::vector<std::string>;

std::string Utf8(const QString& text) {
  return text.toStdString();
}

// Plays the screen that asked for the key. Its notices go into the event list it shares with
// ScriptedUi, so one comparison checks both the texts and their order. A test can take the screen
// away in two ways: drop the last shared pointer, or clear isMounted while the object lives on.
class FakeScreen : public ScreenContext {
 public:
  FakeScreen(QString language, std::shared_ptr<Events> events)
      : events_(std::move(events)), language_(std::move(language)) {}

  // The prefix sets this notice apart from the "plain:" one of ScriptedUi::showSnackBar, so a test
  // sees which route a text took.
  void showFloatingSnackBar(SnackBar snackBar) override {
    events_->push_back("floating:" + Utf8(snackBar.text));
  }
  bool mounted() const override { return isMounted; }
  QString languageCode() const override { return language_; }

  bool isMounted = true;

 private:
  std::shared_ptr<Events> events_;
  QString language_;
};

// Records the sign-in page, the links and the plain notices instead of showing them, in the same
// list as the screen's notices.
class ScriptedUi : public KeyAccessUi {
 public:
  explicit ScriptedUi(std::shared_ptr<Events> events) : events_(std::move(events)) {}

  void showSnackBar(ScreenContext&, SnackBar snackBar) override {
    events_->push_back("plain:" + Utf8(snackBar.text));
  }
  void openSignInPage(ScreenContext&) override { events_->push_back("signIn"); }
  // The attempt is recorded before the scripted result is returned, so a link that fails to open
  // still leaves its "open:" entry.
  bool openUrl(const QUrl& link) override {
    events_->push_back("open:" + Utf8(link.toString()));
    return opens;
  }

  // The result openUrl reports; false plays a system that could not open the link.
  bool opens = true;

 private:
  std::shared_ptr<Events> events_;
};

// The connection manager's start and stop as the holder will run them: each moves the session
// counter and leaves the holder's state as a real start or stop does.
class ScriptedStarter : public TemporaryVpnStarter {
 public:
  // Counts the call even when there is nothing to load. With fastest unset the holder's current
  // server stays as it was, which plays an empty server list.
  QCoro::Task<void> loadFastestServer() override {
    ++loads;
    if (provider && fastest) provider->_setCurrentServer(fastest);
    co_return;
  }

  // Records the call, moves the generation, shows connecting, waits if asked to, then settles on
  // connected or error. A failed connection ends in the holder's state and not in an exception, so
  // the caller learns the result only by looking at the holder.
  QCoro::Task<void> startVpn(std::optional<User>, std::shared_ptr<VpnServer> server,
                             bool bypassAccessCheckForPlanRecovery) override {
    // An id of -1 marks a start without a server.
    starts.push_back({server ? server->id : -1, bypassAccessCheckForPlanRecovery});
    const QPointer<VpnProvider> holder = provider;
    holder->_advanceSessionGeneration();
    holder->_setState(State::connecting);
    if (startTime > 0ms) co_await preciseWait(startTime);
    // The holder can be destroyed during the wait, which turns the QPointer null; without this
    // return the lines below would call through it.
    if (!holder) co_return;
    // The server and the running flag are set before the state, so whoever reacts to connected
    // finds both in place.
    if (connects) {
      holder->_setCurrentServer(server);
      holder->_setVpnRunning(true);
      holder->_setState(State::connected);
    } else {
      holder->_setState(State::error, QStringLiteral("The VPN could not connect in time."));
    }
  }

  // Completes the whole stop before it may throw: with stopFails the call is recorded and the
  // holder already idle when the error reaches the caller. The holder has to be alive when this is
  // called.
  QCoro::Task<void> stopVpn(bool keepInternetWatchdog, bool userRequested) override {
    stops.push_back({keepInternetWatchdog, userRequested});
    provider->_advanceSessionGeneration();
    provider->_setVpnRunning(false);
    provider->_setState(State::idle);
    if (stopFails) throw std::runtime_error("the service did not answer");
    co_return;
  }

  // The arguments of one recorded start that the tests compare.
  struct Start {
    std::int64_t serverId;
    bool bypass;
  };
  struct Stop {
    bool keepInternetWatchdog;
    bool userRequested;
  };

  // Set by TunnelFixture once the holder exists. It owns nothing and turns null when the fixture
  // destroys the holder.
  QPointer<VpnProvider> provider;
  std::shared_ptr<VpnServer> fastest;
  bool connects = true;
  bool stopFails = false;
  // Passed to the wait as it stands, with no TimeScale applied; zero lets the start run through
  // without suspending.
  std::chrono::milliseconds startTime{0};
  int loads = 0;
  std::vector<Start> starts;
  std::vector<Stop> stops;
};

// A connection state holder with the temporary session as its child.
class TunnelFixture {
 protected:
  // The holder's own parts run on kTunnelTime in either case; sessionTime scales only the
  // temporary session, which lets KeyAccessTest run that at full length.
  explicit TunnelFixture(TimeScale sessionTime = kTunnelTime) {
    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kTunnelTime);
    parts.preferences = std::make_shared<testing::MemoryPreferencesStore>();
    parts.apiService = std::make_shared<ApiService>(
        std::make_shared<AuthService>(std::make_shared<testing::MemorySecureStore>()));
    // Replaces the online answer that VpnTestParts has put in: in these tests the connectivity
    // test reports no internet. It has to happen before the parts are moved into the holder.
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return false; };
    provider_ = std::make_unique<VpnProvider>(std::move(parts));
    starter_.provider = provider_.get();
    // No delete is needed: the session is the holder's child and dies with it, which is also what
    // turns session_ null.
    session_ = new TemporaryVpnSession(*provider_, starter_, sessionTime);
  }

  // The user's own connect, as the power button makes it.
  void PaidStart() { Await(starter_.startVpn(std::nullopt, Server(9), false)); }

  // The declaration order matters. Members are destroyed from the last to the first, so the holder
  // and its child session go before the starter and the messenger they were given references to.
  channel::ChannelMessenger messenger_;
  ScriptedStarter starter_;
  std::unique_ptr<VpnProvider> provider_;
  QPointer<TemporaryVpnSession> session_;
};

// --- the temporary tunnel ---

class TemporaryTunnelTest : public TunnelFixture, public ::testing::Test {};

// One full life of a temporary tunnel: started on the current server with the access check
// bypassed, then stopped by its own timer after 600 s x 0.001 = 600 ms.
TEST_F(TemporaryTunnelTest, StartsWithoutTheAccessCheckAndEndsItAtItsTime) {
  provider_->_setCurrentServer(Server(7));
  // Started before the request, so the measured time includes the tunnel's start and can only be
  // longer than the timer's own run.
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(600s)));
  ASSERT_EQ(starter_.starts.size(), 1u);
  EXPECT_EQ(starter_.starts[0].serverId, 7);
  EXPECT_TRUE(starter_.starts[0].bypass);
  EXPECT_TRUE(session_->tempSessionActive());
  // The session reports the unscaled length, although the timer runs for 600 ms of real time.
  EXPECT_EQ(session_->tempSessionTimer(), 600s);

  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return !starter_.stops.empty(); }, 3s));
  // Never early: the whole 600 ms (600 s unscaled).
  EXPECT_GE(elapsed.elapsed(), 600);
  ASSERT_EQ(starter_.stops.size(), 1u);
  // The same pair of flags that LaterConnectionTest passes for a user's own stop: the watchdog is
  // not kept running.
  EXPECT_FALSE(starter_.stops[0].keepInternetWatchdog);
  EXPECT_TRUE(starter_.stops[0].userRequested);
  EXPECT_FALSE(session_->tempSessionActive());
  EXPECT_EQ(session_->tempSessionTimer(), std::nullopt);
  EXPECT_EQ(provider_->viewState(), State::idle);
}

// What happens to the connection before the temporary session's time is up.
struct LaterCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool userStop;
  bool watchdogStop;  // the watchdog's stop on lost internet, keeping itself running
  bool paidStart;     // then a start of the user's own (or the reconnection)
};

class LaterConnectionTest : public TunnelFixture, public ::testing::TestWithParam<LaterCase> {};

// The temporary tunnel ends early and, in two of the three cases, another connection follows. When
// the old 600 ms run out the timer must issue no stop, because it would cut a connection it did
// not start.
TEST_P(LaterConnectionTest, TheTimerLeavesAConnectionItDidNotStartAlone) {
  const LaterCase& c = GetParam();
  provider_->_setCurrentServer(Server(7));
  EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(600s)));
  if (c.userStop) Await(starter_.stopVpn(false, true));
  if (c.watchdogStop) Await(starter_.stopVpn(true, false));
  if (c.paidStart) PaidStart();
  // The watchdog's running access re-check applies again at once.
  EXPECT_FALSE(session_->tempSessionActive());
  // Counts the stops made by the test itself; a later one could come only from the timer.
  const std::size_t stops = starter_.stops.size();

  // The condition is never true, so events are processed for the full 900 ms, well past the 600 ms
  // at which the timer would have fired.
  testing::ProcessEventsUntil([] { return false; }, 900ms);
  EXPECT_EQ(starter_.stops.size(), stops);
  // After a plain stop the holder stays down; after a later start that connection has to be still
  // running.
  EXPECT_EQ(provider_->isVpnRunning(), c.paidStart);
  EXPECT_FALSE(session_->tempSessionActive());
}

// The flags follow the order of the struct: user stop, watchdog stop, start afterwards. The third
// case is a reconnection, where the watchdog's stop is followed by a new start without the user
// taking part.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaterConnectionTest,
    ::testing::Values(LaterCase{"userStop", true, false, false},
                      LaterCase{"userStopThenPaidStart", true, false, true},
                      LaterCase{"watchdogStopThenReconnection", false, true, true}),
    [](const ::testing::TestParamInfo<LaterCase>& info) { return std::string(info.param.name); });

// With a tunnel already up the request succeeds without a second start and without a timer. The
// one recorded start is the one made by PaidStart, and a timer here would end the user's own
// connection.
TEST_F(TemporaryTunnelTest, ARunningSessionIsNotLimited) {
  provider_->_setCurrentServer(Server(7));
  PaidStart();
  EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(600s)));
  EXPECT_EQ(starter_.starts.size(), 1u);
  EXPECT_FALSE(session_->tempSessionActive());
  EXPECT_EQ(session_->tempSessionTimer(), std::nullopt);
}

// A holder in the middle of a disconnect is refused: the result is false and the starter sees no
// call.
TEST_F(TemporaryTunnelTest, ABusyHolderStartsNothing) {
  provider_->_setCurrentServer(Server(7));
  provider_->_setState(State::disconnecting);
  EXPECT_FALSE(Await(session_->startTemporaryVpnForKey(600s)));
  EXPECT_TRUE(starter_.starts.empty());
}

// No current server is set at first, so the session has to ask the starter to load one and then
// start on what that left in the holder.
TEST_F(TemporaryTunnelTest, WithoutAServerItLoadsTheFastest) {
  starter_.fastest = Server(3);
  EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(60s)));
  EXPECT_EQ(starter_.loads, 1);
  ASSERT_EQ(starter_.starts.size(), 1u);
  EXPECT_EQ(starter_.starts[0].serverId, 3);

  // None to be had: the error state, no start.
  Await(starter_.stopVpn(false, true));
  // The scripted stop does not clear the current server, so Server(3) is removed by hand;
  // otherwise the second request would not need to load one.
  provider_->_setCurrentServer(nullptr);
  starter_.fastest = nullptr;
  EXPECT_FALSE(Await(session_->startTemporaryVpnForKey(60s)));
  EXPECT_EQ(starter_.starts.size(), 1u);
  EXPECT_EQ(provider_->viewState(), State::error);
  EXPECT_EQ(provider_->errorText(), "No VPN server is available.");
}

// The scripted start returns normally although it did not connect, so the false result has to come
// from the state it left in the holder.
TEST_F(TemporaryTunnelTest, AFailedStartSetsNoTimer) {
  provider_->_setCurrentServer(Server(7));
  starter_.connects = false;
  EXPECT_FALSE(Await(session_->startTemporaryVpnForKey(600s)));
  EXPECT_FALSE(session_->tempSessionActive());
  EXPECT_EQ(session_->tempSessionTimer(), std::nullopt);
}

// Zero and negative lengths fall back to 600 s, and lengths above a day are cut to 86400 s; 1 s
// and 86400 s are the bounds and pass unchanged. The last row is the largest 64-bit count of
// seconds, which would overflow if it were turned into milliseconds before the cut.
TEST_F(TemporaryTunnelTest, TheLengthIsBounded) {
  // Seconds asked for -> seconds the timer runs.
  const std::vector<std::pair<std::chrono::seconds, std::chrono::seconds>> lengths = {
      {0s, 600s},       {-5s, 600s},
      {1s, 1s},         {86400s, 86400s},
      {86401s, 86400s}, {std::chrono::seconds(std::numeric_limits<std::int64_t>::max()), 86400s}};
  provider_->_setCurrentServer(Server(7));
  for (const auto& [asked, runs] : lengths) {
    EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(asked)));
    EXPECT_EQ(session_->tempSessionTimer(), runs) << asked.count();
    // A zero or negative length would have stopped the tunnel at once.
    testing::ProcessEventsUntil([] { return false; }, 50ms);
    // At this scale a 1 s session lasts 1 ms and may rightly have ended within the 50 ms just
    // waited. The next shortest, 600 s, lasts 600 ms and must still be running.
    if (runs > 1s) {
      EXPECT_TRUE(starter_.stops.empty()) << asked.count();
    }
    // Brings the holder back to idle. Otherwise the next round would find a running tunnel and get
    // no timer, as in ARunningSessionIsNotLimited.
    Await(starter_.stopVpn(false, true));
    // Drops the stop just made, and the automatic one of the 1 s round, so that the next check for
    // an empty list starts afresh.
    starter_.stops.clear();
  }
}

// The timer's stop has no caller waiting for it, so its exception must end in the log. The
// scripted stop records itself before it throws, which is why one stop is still counted.
TEST_F(TemporaryTunnelTest, AFailedAutomaticStopIsLoggedAndSwallowed) {
  testing::LogCapture log;
  provider_->_setCurrentServer(Server(7));
  starter_.stopFails = true;
  EXPECT_TRUE(Await(session_->startTemporaryVpnForKey(1s)));
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return !log.lines.isEmpty(); }, 3s));
  EXPECT_TRUE(log.lines.front().startsWith(
      "VpnProvider.startTemporaryVpnForKey.autoStop failed: the service did not answer"))
      << log.all().toStdString();
  EXPECT_EQ(starter_.stops.size(), 1u);
}

// The holder is destroyed while a start is under way, and the session goes with it as its child.
// The coroutine then has to finish with false without touching either.
TEST_F(TemporaryTunnelTest, AHolderGoneDuringTheStartIsNotTouched) {
  provider_->_setCurrentServer(Server(7));
  starter_.startTime = 100ms;
  // A QCoro task starts running at the call, not at the await, so the start is already under way
  // when the holder is reset.
  QCoro::Task<bool> start = session_->startTemporaryVpnForKey(600s);
  provider_.reset();
  EXPECT_TRUE(session_.isNull());
  EXPECT_FALSE(Await(std::move(start)));
}

// --- the "Get Key" request ---

class KeyAccessTest : public TunnelFixture, public ::testing::Test {
 protected:
  // The sessions at full length: none ends while a test runs. requestLimits: the backend
  // requests' own limits and the access's own (its request's 12 s, the refusal's 2 s pause),
  // shrunk only where a case is about them.
  explicit KeyAccessTest(TimeScale requestLimits = TimeScale{})
      : TunnelFixture(TimeScale{}), limits_(requestLimits) {
    backend_.SetReply("GET", kLinkPath, FakeReply{200, std::string(R"({"url":")") + kLink + "\"}"});
    // With a server set, the tunnel starts on it and no load is needed.
    provider_->_setCurrentServer(Server(7));
  }

  void Reply(const std::string& body, int status = 200) {
    backend_.SetReply("POST", kSessionPath, FakeReply{status, body});
  }
  std::size_t SessionRequests() const { return backend_.Requests("POST", kSessionPath).size(); }

  // A screen that stays shown for the whole test.
  std::shared_ptr<FakeScreen> Screen(const char* language = "en") {
    // The fixture keeps a reference because most tests pass Screen() as a temporary. A request
    // does not keep its screen alive, as AScreenGoneDuringTheRequestIsNotTouched shows, so the
    // screen would otherwise vanish in the middle of the request.
    screens_.push_back(Unkept(language));
    return screens_.back();
  }
  // A screen that lives as long as the test holds it.
  std::shared_ptr<FakeScreen> Unkept(const char* language = "en") {
    return std::make_shared<FakeScreen>(QString::fromLatin1(language), events_);
  }

  // The closures read the fixture when they are called, so signedIn_ and startFails can be changed
  // after an access has been built. deviceUid_ and ui_ are handed over as they stand at this call,
  // so another device id needs new parts and a new access.
  TemporaryKeyAccess::Parts Parts() {
    TemporaryKeyAccess::Parts parts;
    parts.deviceUid = deviceUid_;
    parts.isSignedIn = [this] { return signedIn_; };
    parts.telegramUri = [api = api_] { return api->getTelegramUri(); };
    parts.startTemporaryVpnForKey = [this](std::chrono::seconds duration) {
      events_->push_back("start:" + std::to_string(duration.count()));
      // This closure is not a coroutine, so the exception leaves the call itself before any task
      // exists.
      if (startFails) throw std::runtime_error("no tunnel");
      return session_->startTemporaryVpnForKey(duration);
    };
    parts.ui = ui_;
    parts.makeApiService = [this] { return std::make_unique<ApiService>(auth_, online_, limits_); };
    parts.scale = limits_;
    return parts;
  }

  Events Seen() const { return *events_; }
  static std::string Floating(const char* text) { return std::string("floating:") + text; }

  // Members are initialised in declaration order, and later ones use earlier ones: auth_ needs the
  // backend's address, online_ and limits_, and access_ calls Parts(), which reads deviceUid_,
  // events_, ui_ and others. That is why access_ has to stay last.
  TimeScale limits_;
  FakeBackend backend_;
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  // Nobody signed in: the requests carry the basic headers.
  std::shared_ptr<AuthService> auth_ = std::make_shared<AuthService>(
      std::make_shared<testing::MemorySecureStore>(),
      QUrl(QString::fromStdString(backend_.BaseUrl())), online_, limits_);
  std::shared_ptr<ApiProvider> api_ = std::make_shared<ApiProvider>(
      [this] { return std::make_shared<ApiService>(auth_, online_, limits_); });
  // The lambda captures nothing, so the coroutine cannot outlive captured state it still needs.
  TemporaryKeyAccess::DeviceUid deviceUid_ = []() -> QCoro::Task<QString> {
    co_return QStringLiteral("dev-1");
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::vector<std::shared_ptr<FakeScreen>> screens_;
  std::shared_ptr<ScriptedUi> ui_ = std::make_shared<ScriptedUi>(events_);
  bool signedIn_ = false;
  bool startFails = false;
  TemporaryKeyAccess access_{Parts()};
};

const std::string kOpenLink = std::string("open:") + kLink;

// The granted path from end to end. Minutes are rounded up for the announcement, so 61 s is shown
// as 2 min, while the tunnel runs for exactly 61 s. The announcement comes before the start, and
// the two pages open only after it.
TEST_F(KeyAccessTest, AGrantRunsTheTunnelThenOpensSignInAndTheMessenger) {
  Reply(R"({"allowed":true,"duration_seconds":61,"remaining":2})");
  Await(access_.requestTemporaryKeyAccess(Screen()));
  EXPECT_EQ(Seen(), (Events{Floating("Starting VPN for 2 min to get your key — 2 free session(s) "
                                     "left today."),
                            "start:61", "signIn", kOpenLink}));
  const auto sent = backend_.Requests("POST", kSessionPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_uid":"dev-1"})");
  EXPECT_TRUE(provider_->isVpnRunning());
  EXPECT_EQ(session_->tempSessionTimer(), 61s);
  // The mark is shared by the whole process, so one left set would make the requests of later
  // tests do nothing.
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

// The text "true" is not the boolean true, so this answer counts as a refusal although it carries
// a session length.
TEST_F(KeyAccessTest, ARefusalWaitsThenOpensSignInAndTheMessenger) {
  Reply(R"({"allowed":"true","duration_seconds":600})");
  // The limits are unscaled in this fixture, so the pause takes its full 2 s of real time.
  QElapsedTimer elapsed;
  elapsed.start();
  Await(access_.requestTemporaryKeyAccess(Screen("ru")));
  EXPECT_GE(elapsed.elapsed(), 2000);  // the pause
  EXPECT_EQ(Seen(), (Events{Floating("Вы использовали бесплатные сеансы на сегодня. Оформите "
                                     "подписку, чтобы продолжить."),
                            "signIn", kOpenLink}));
  EXPECT_TRUE(starter_.starts.empty());
}

// The backend's session length -> the timer's length and the announced minutes.
struct LengthCase {
  const char* name;
  const char* reply;
  std::int64_t seconds;
  std::int64_t minutes;
  // Expected as 0 when the reply holds no usable number.
  std::int64_t remaining;
};

class LengthTest : public KeyAccessTest, public ::testing::WithParamInterface<LengthCase> {};

// The announced minutes are the bounded seconds rounded up: 1 s gives 1, 90 s gives 2 and 86400 s
// gives 1440.
TEST_P(LengthTest, TheTunnelRunsForTheBoundedLength) {
  const LengthCase& c = GetParam();
  Reply(c.reply);
  Await(access_.requestTemporaryKeyAccess(Screen()));
  const std::string announced = "Starting VPN for " + std::to_string(c.minutes) +
                                " min to get your key — " + std::to_string(c.remaining) +
                                " free session(s) left today.";
  EXPECT_EQ(Seen(), (Events{"floating:" + announced, "start:" + std::to_string(c.seconds), "signIn",
                            kOpenLink}));
  // Still running: a length of zero or less would have ended it at once.
  EXPECT_TRUE(provider_->isVpnRunning());
  EXPECT_EQ(session_->tempSessionTimer(), std::chrono::seconds(c.seconds));
}

// Absent, null and text values count as no number and give 600 s, as do 0 and -5. Fractions are
// cut, not rounded: 90.9 becomes 90 and 2.7 becomes 2. Values past a day end at 86400 even where
// an integer conversion would overflow: 3000000000 exceeds a signed 32-bit integer,
// 18446744073709551615 a signed 64-bit one, and 1e300 both.
INSTANTIATE_TEST_SUITE_P(
    Answers, LengthTest,
    ::testing::Values(
        LengthCase{"absent", R"({"allowed":true})", 600, 10, 0},
        LengthCase{"zero", R"({"allowed":true,"duration_seconds":0,"remaining":1})", 600, 10, 1},
        LengthCase{"negative", R"({"allowed":true,"duration_seconds":-5})", 600, 10, 0},
        LengthCase{"oneSecond", R"({"allowed":true,"duration_seconds":1})", 1, 1, 0},
        LengthCase{"fraction", R"({"allowed":true,"duration_seconds":90.9,"remaining":2.7})", 90, 2,
                   2},
        LengthCase{"aDay", R"({"allowed":true,"duration_seconds":86400})", 86400, 1440, 0},
        LengthCase{"huge", R"({"allowed":true,"duration_seconds":3000000000})", 86400, 1440, 0},
        LengthCase{"beyond64Bits", R"({"allowed":true,"duration_seconds":18446744073709551615})",
                   86400, 1440, 0},
        LengthCase{"hugeFloat", R"({"allowed":true,"duration_seconds":1e300})", 86400, 1440, 0},
        LengthCase{"text", R"({"allowed":true,"duration_seconds":"300","remaining":"3"})", 600, 10,
                   0},
        LengthCase{"null", R"({"allowed":true,"duration_seconds":null,"remaining":null})", 600, 10,
                   0}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

struct AnnouncementCase {
  const char* language;
  const char* text;
};

// Needs neither backend nor tunnel: the announcement is a static function of the language's texts
// and the session.
class AnnouncementTest : public ::testing::TestWithParam<AnnouncementCase> {};

TEST_P(AnnouncementTest, JoinsTheMinutesAndTheSessionsLeft) {
  TemporaryKeySession session;
  session.duration = 600s;
  session.remaining = 3;
  EXPECT_EQ(TemporaryKeyAccess::_announcement(
                lookupAppLocalizations(QString::fromLatin1(GetParam().language)), session),
            QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AnnouncementTest,
    ::testing::Values(
        AnnouncementCase{"en",
                         "Starting VPN for 10 min to get your key — 3 free session(s) left "
                         "today."},
        AnnouncementCase{"ru",
                         "VPN запустится на 10 мин, чтобы вы могли получить ключ — осталось "
                         "3 бесплатных сеансов на сегодня."},
        AnnouncementCase{"fa",
                         "VPN برای 10 دقیقه روشن می\u200cشود تا کلید خود را دریافت کنید — 3 "
                         "جلسه رایگان امروز باقی مانده است."},
        AnnouncementCase{"ar",
                         "سيتم تشغيل VPN لمدة 10 دقيقة للحصول على مفتاحك — تبقى 3 جلسة "
                         "مجانية اليوم."}));

// A failed request: the notice, nothing started, the mark cleared.
struct FailureCase {
  const char* name;
  int status;
  const char* body;
  // Zero answers at once; a positive delay also makes FailureTest shrink the request limits.
  std::chrono::milliseconds delay;
};

// GetParam() can be used in the constructor because gtest sets the parameter before it creates the
// fixture.
class FailureTest : public KeyAccessTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Only the late answer is about the request's limit.
  FailureTest() : KeyAccessTest(GetParam().delay > 0ms ? kFast : TimeScale{}) {}
};

// Error statuses, unreadable bodies and a late answer all lead to the same single notice.
// Comparing the whole event list also shows that neither the sign-in page nor the messenger opens
// afterwards.
TEST_P(FailureTest, AFailedRequestShowsTheNotice) {
  const FailureCase& c = GetParam();
  FakeReply reply{c.status, c.body};
  reply.delay = c.delay;
  backend_.SetReply("POST", kSessionPath, reply);
  Await(access_.requestTemporaryKeyAccess(Screen("fa")));
  EXPECT_EQ(Seen(), Events{Floating("VPN در حال حاضر نمی\u200cتواند شروع شود")});
  EXPECT_TRUE(starter_.starts.empty());
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

// The late case carries a valid grant, so only the time limit can turn it into a failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(FailureCase{"serverError", 500, R"({"message":"down"})", 0ms},
                      FailureCase{"validation", 422, R"({"message":"no"})", 0ms},
                      FailureCase{"notJson", 200, "<html>", 0ms},
                      FailureCase{"notAnObject", 200, "[1]", 0ms},
                      // Far past the request's own 12 s (600 ms here), however late the
                      // limit's own timer runs on a loaded machine.
                      FailureCase{"late", 200, R"({"allowed":true})", 3000ms}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The device id is fetched before the request is sent, so a failure there leaves the backend
// without a call.
TEST_F(KeyAccessTest, ADeviceIdFailureShowsTheNotice) {
  TemporaryKeyAccess::Parts parts = Parts();
  parts.deviceUid = []() -> QCoro::Task<QString> {
    throw std::runtime_error("no identity");
    // Never reached, but it makes the lambda a coroutine: the exception is then kept in the task
    // and thrown at the await, not at the call.
    co_return QString();
  };
  TemporaryKeyAccess access(std::move(parts));
  Await(access.requestTemporaryKeyAccess(Screen()));
  EXPECT_EQ(Seen(), Events{Floating("VPN cannot start right now")});
  EXPECT_EQ(SessionRequests(), 0u);
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

TEST_F(KeyAccessTest, OneRequestAtATimeInTheWholeApplication) {
  FakeReply slow{200, R"({"allowed":true,"duration_seconds":600})"};
  slow.delay = 200ms;
  backend_.SetReply("POST", kSessionPath, slow);
  // A second object shows that the mark belongs to the application and not to one access.
  TemporaryKeyAccess other(Parts());
  // Started but not awaited; the 200 ms answer keeps it in flight while the two further taps come
  // and go.
  QCoro::Task<void> first = access_.requestTemporaryKeyAccess(Screen());
  EXPECT_TRUE(TemporaryKeyAccess::inFlight());
  // Two quick taps, one of them through another entry point: nothing more happens.
  Await(access_.requestTemporaryKeyAccess(Screen()));
  Await(other.requestTemporaryKeyAccess(Screen()));
  Await(std::move(first));
  EXPECT_EQ(SessionRequests(), 1u);
  EXPECT_EQ(starter_.starts.size(), 1u);
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());

  // Once it has ended the next tap runs.
  Await(starter_.stopVpn(false, true));
  Await(other.requestTemporaryKeyAccess(Screen()));
  EXPECT_EQ(SessionRequests(), 2u);
}

// The first half destroys the screen, the second only unmounts it. Either way the request has to
// end silently and clear the mark.
TEST_F(KeyAccessTest, AScreenGoneDuringTheRequestIsNotTouched) {
  FakeReply slow{200, R"({"allowed":true})"};
  slow.delay = 200ms;
  backend_.SetReply("POST", kSessionPath, slow);
  // A screen from Screen() would be kept alive by the fixture, and the reset below would not
  // destroy it.
  auto screen = Unkept();
  QCoro::Task<void> task = access_.requestTemporaryKeyAccess(screen);
  screen.reset();
  Await(std::move(task));
  EXPECT_TRUE(Seen().empty());
  EXPECT_TRUE(starter_.starts.empty());
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());

  // A failure finds no screen either.
  slow.status = 500;
  backend_.SetReply("POST", kSessionPath, slow);
  screen = Unkept();
  task = access_.requestTemporaryKeyAccess(screen);
  screen->isMounted = false;
  Await(std::move(task));
  EXPECT_TRUE(Seen().empty());
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

// Once the tunnel has been asked for, losing the screen does not stop it; only the sign-in page
// and the link are left out.
TEST_F(KeyAccessTest, AScreenGoneDuringTheTunnelStartOpensNothing) {
  Reply(R"({"allowed":true,"duration_seconds":600})");
  starter_.startTime = 100ms;
  auto screen = Unkept();
  QCoro::Task<void> task = access_.requestTemporaryKeyAccess(screen);
  // Waits for the starter's call, so the screen vanishes during the 100 ms start and not during
  // the request before it.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return !starter_.starts.empty(); }));
  screen.reset();
  Await(std::move(task));
  ASSERT_EQ(Seen().size(), 2u);  // the announcement and the start
  EXPECT_TRUE(provider_->isVpnRunning());
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

TEST_F(KeyAccessTest, AScreenGoneDuringTheRefusalPauseOpensNothing) {
  Reply(R"({"allowed":false})");
  auto screen = Screen();
  QCoro::Task<void> task = access_.requestTemporaryKeyAccess(screen);
  // The notice comes before the 2 s pause, so once it is recorded there is time to unmount the
  // screen before the pages would open.
  ASSERT_TRUE(testing::ProcessEventsUntil([&] { return !Seen().empty(); }));
  screen->isMounted = false;
  Await(std::move(task));
  EXPECT_EQ(Seen(), Events{Floating("You've used your free sessions for today. Subscribe to "
                                    "continue.")});
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

// A failed request ends in a notice, but an error from the tunnel's start is thrown on to the
// caller. The mark has to be cleared on that way out too.
TEST_F(KeyAccessTest, AFailureAfterTheTunnelWasAskedForPassesOn) {
  Reply(R"({"allowed":true})");
  startFails = true;
  EXPECT_THROW(Await(access_.requestTemporaryKeyAccess(Screen())), std::runtime_error);
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

// Someone signed in needs no temporary session: no request is sent, no tunnel started, and only
// the link is opened.
TEST_F(KeyAccessTest, ASignedInUserGetsTheMessengerLink) {
  signedIn_ = true;
  Await(access_.requestTemporaryKeyAccess(Screen()));
  EXPECT_EQ(Seen(), Events{kOpenLink});
  EXPECT_EQ(SessionRequests(), 0u);

  // A link the system could not open: a plain notice on the screen still shown.
  events_->clear();
  ui_->opens = false;
  Await(access_.requestTemporaryKeyAccess(Screen("fa")));
  EXPECT_EQ(Seen(), (Events{kOpenLink, "plain:امکان باز کردن Telegram وجود ندارد."}));

  events_->clear();
  // ui_->opens is still false here. The link is tried even without a mounted screen, but the
  // notice about its failure has nowhere to appear.
  auto gone = Screen();
  gone->isMounted = false;
  Await(access_.requestTemporaryKeyAccess(gone));
  EXPECT_EQ(Seen(), Events{kOpenLink});
  EXPECT_FALSE(TemporaryKeyAccess::inFlight());
}

}  // namespace
}  // namespace tovi::app
