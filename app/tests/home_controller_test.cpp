// The home screen's controller over scripted holders: which start-up operations run for the
// holders' state, which failures end on the content or the error view, the one readiness
// completion per run (also when the screen goes meanwhile), the access-code prompt, the drawer,
// the language menu and the theme toggle. The usage refresh's owners run on the real usage
// holder against the fake backend.
#include "ui/home/home_controller.h"

#include <QCoroSignal>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>

#include "fake_backend.h"
#include "l10n/app_localizations.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "process_events.h"
#include "providers/device_usage_provider.h"
#include "qt_print.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

using testing::ProcessEventsUntil;

// Given to the snack bars and to the real usage holder, so their timed waits run at a twentieth of
// the normal length.
constexpr TimeScale kFast{0.05};

// The holders as a script: every call is recorded; a named operation can fail or wait for the
// gate.
class ScriptedHolders : public HomeHolders {
 public:
  // A QCoro task starts running when it is called, so the name is in the call list by the time
  // this returns, even if the operation then waits at the gate.
  QCoro::Task<void> initAuthentication() override { return step("init"); }
  bool rememberMe() const override { return remember; }
  bool isAuthenticated() const override { return authenticated; }
  // Failure is scripted as an exception from the step; a login that ends normally answers true.
  QCoro::Task<bool> tryAutoLogin() override {
    co_await step("tryAutoLogin");
    co_return true;
  }
  std::optional<User> user() const override { return account; }
  // The question is recorded apart from its answer, because a test also checks that a signed-in
  // user is not asked at all.
  bool shouldShowCodePrompt() override {
    calls << "shouldShowCodePrompt";
    return showPrompt;
  }
  QCoro::Task<bool> signout() override {
    co_await step("signout");
    co_return true;
  }

  // Counted as well as recorded: the counts survive a clearing of the call list, and a test
  // compares them to see one completion for each run.
  void beginAppReadinessTask() override {
    calls << "begin";
    ++begun;
  }
  void completeAppReadinessTask() override {
    calls << "complete";
    ++completed;
  }
  void attachDeviceUsage() override { calls << "attachUsage"; }
  void startListeningVpnStatus() override { calls << "listen"; }
  void disposeListener() override { calls << "disposeListener"; }
  bool hasCurrentServer() const override { return hasServer; }
  bool connectedOrRunning() const override { return connected; }
  QCoro::Task<void> loadServer() override { return step("loadServer"); }
  QCoro::Task<void> getVpnRunning() override { return step("getVpnRunning"); }
  // The user is stored before the scripted failure. The exception leaves the call itself here, not
  // a task as with the operations that go through step().
  void startInternetWatchdog(std::optional<User> user) override {
    calls << "watchdog";
    watchdogUser = std::move(user);
    if (failing.contains("watchdog")) throw std::runtime_error("watchdog failed");
  }
  void updateCurrentUser(std::optional<User> user) override {
    calls << "updateCurrentUser";
    currentUser = std::move(user);
  }
  QCoro::Task<void> registerDeviceIfNeeded() override { return step("register"); }
  QCoro::Task<void> loadUsage() override { return step("loadUsage"); }
  // With a real usage holder set, the hold is that holder's own and the local count stays 0.
  // Otherwise the token carries a null pointer but still owns a deleter, which runs when the last
  // copy goes and takes the count back down. The deleter uses this object, so a token must be
  // released while the script is alive.
  std::shared_ptr<void> holdAutoRefresh() override {
    calls << "holdAutoRefresh";
    if (usage) return usage->holdAutoRefresh();
    ++holds;
    return std::shared_ptr<void>(nullptr, [this](void*) { --holds; });
  }

  // The flag is set before the signal, since a waiting step can resume inside the emit and reach
  // another gated step, which must find the gate open. Nothing closes the gate again: a test that
  // needs a second wait needs new holders.
  void openGate() {
    gateOpen = true;
    emit gate.finished();
  }
  bool called(const char* name) const { return calls.contains(QString::fromLatin1(name)); }

  QStringList calls;
  // Names as they are passed to step(), such as "register" for registerDeviceIfNeeded(), or
  // "watchdog", which is checked by hand.
  QSet<QString> failing;
  // Takes effect just for operations that run through step(); the plain calls never wait.
  QSet<QString> gated;
  bool remember = false;
  bool authenticated = false;
  bool hasServer = false;
  bool connected = false;
  bool showPrompt = false;
  std::optional<User> account;
  std::optional<User> watchdogUser;
  std::optional<User> currentUser;
  int begun = 0;
  int completed = 0;
  int holds = 0;
  // Not owned. While null, holdAutoRefresh() counts its tokens in holds.
  DeviceUsageProvider* usage = nullptr;

 private:
  // The order matters. Recording first lets a test see that a held operation has begun; failing
  // last lets an operation be held and then fail, with the failing set read at the moment it
  // resumes.
  QCoro::Task<void> step(const char* operation) {
    const QString name = QString::fromLatin1(operation);
    calls << name;
    if (gated.contains(name) && !gateOpen) co_await qCoro(&gate, &FlightSignal::finished);
    if (failing.contains(name)) throw std::runtime_error(operation);
  }

  FlightSignal gate;
  // A signal is not remembered, so a gated step that begins after openGate() would wait forever
  // without this flag.
  bool gateOpen = false;
};

// The uuid is the same for each account made here; the name is what tells "ana" from "new".
User Account(const char* name) {
  User user;
  user.uuid = QStringLiteral("u-1");
  user.name = QString::fromLatin1(name);
  return user;
}

class HomeControllerTest : public ::testing::Test {
 protected:
  // Each controller gets the fixture's current holders, so two screens built in a row share one
  // script, and replacing holders_ affects just the controllers built afterwards. The theme,
  // navigation and snack bars are passed as plain pointers to fixture members, so a controller has
  // to go before the fixture does.
  std::unique_ptr<HomeController> Controller() {
    HomeController::Parts parts;
    parts.holders = holders_;
    parts.theme = &theme_;
    parts.navigation = &navigation_;
    parts.snackBars = &snackBars_;
    parts.console = [this](const QString& line) { console_ << line; };
    return std::make_unique<HomeController>(std::move(parts));
  }
  // Runs the start-up to its end (the readiness task completed).
  void RunStartup(HomeController& home) {
    // Waits for the count to rise above its present value, not for a fixed number, so it also
    // works for a second screen on the same holders. A failed ASSERT here leaves this helper but
    // not the calling test.
    const int completed = holders_->completed;
    home.start();
    ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->completed > completed; }));
  }

  std::shared_ptr<ScriptedHolders> holders_ = std::make_shared<ScriptedHolders>();
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  // Built from preferences_, which therefore has to be declared above it.
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
  NavigationModel navigation_;
  SnackBarService snackBars_{kFast};
  QStringList console_;
};

// The fields up to the failing names set the scene; those after them are what the run must show.
struct StartupCase {
  const char* name;
  bool hasServer;
  bool connected;
  bool remember;
  bool authenticated;
  // Comma-separated.
  const char* failing;
  // This and the next two say whether the operation is called, not whether it succeeds: a failing
  // one still counts as called.
  bool loadServer;
  bool getVpnRunning;
  bool tryAutoLogin;
  HomeController::View view;
};

// Lets the test framework print a case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const StartupCase& c) {
  return out << c.name;
}

using View = HomeController::View;

class HomeStartupTest : public HomeControllerTest,
                        public ::testing::WithParamInterface<StartupCase> {};

// The table follows three rules: the server is loaded if there is none, the running check is made
// if the tunnel is not known to be connected or running, and the automatic login is tried if the
// user is remembered but not authenticated. In "remembered_signed_out" the server and tunnel are
// present, so of the three just the login runs.
TEST_P(HomeStartupTest, RunsTheOperationsTheStateNeedsAndEndsOnItsView) {
  const StartupCase& c = GetParam();
  holders_->hasServer = c.hasServer;
  holders_->connected = c.connected;
  holders_->remember = c.remember;
  holders_->authenticated = c.authenticated;
  holders_->account = Account("ana");
  // Skipping empty parts makes "" mean no failure; "register,loadUsage" gives two names.
  for (const QString& name : QString::fromLatin1(c.failing).split(',', Qt::SkipEmptyParts)) {
    holders_->failing.insert(name);
  }
  auto home = Controller();
  EXPECT_EQ(home->view(), View::Loading);
  RunStartup(*home);
  // The condition is never met, so the event loop runs for the full 20 ms. A second completion or
  // another late call would show up before the counts below are checked.
  ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(20));

  EXPECT_EQ(holders_->begun, 1);
  EXPECT_EQ(holders_->completed, 1);
  // Closed last; the code prompt comes on its own afterwards.
  QStringList calls = holders_->calls;
  // Taken out because the prompt's question comes after the completion and would otherwise be last
  // on the list.
  calls.removeAll(QStringLiteral("shouldShowCodePrompt"));
  EXPECT_EQ(calls.last(), "complete") << calls.join(' ').toStdString();
  EXPECT_EQ(holders_->called("loadServer"), c.loadServer);
  EXPECT_EQ(holders_->called("getVpnRunning"), c.getVpnRunning);
  EXPECT_EQ(holders_->called("tryAutoLogin"), c.tryAutoLogin);
  // Every operation of the group ends before the group fails.
  EXPECT_TRUE(holders_->called("init"));
  EXPECT_TRUE(holders_->called("register"));
  EXPECT_EQ(home->view(), c.view);
  if (c.view == View::Content) {
    // Called does not mean succeeded: in "registration_and_usage_fail" both operations throw and
    // the content still shows.
    EXPECT_TRUE(holders_->called("loadUsage"));
    EXPECT_TRUE(holders_->called("watchdog"));
    EXPECT_EQ(holders_->watchdogUser, holders_->account);
    EXPECT_EQ(home->user(), holders_->account);
    // The content view keeps one hold on the usage refresh for as long as the screen lives; the
    // error view must keep none, also when the failure comes as late as the watchdog's start.
    EXPECT_EQ(holders_->holds, 1);
    EXPECT_FALSE(home->loadError());
  } else {
    // The user sees the same text whichever operation failed; the details go to the console line
    // checked below.
    EXPECT_EQ(home->loadErrorText(), "Unable to finish loading the VPN status. Please try again.");
    EXPECT_EQ(holders_->holds, 0);
    EXPECT_TRUE(console_.filter("VpnHomePage startup initialization failed: ").size() == 1)
        << console_.join('\n').toStdString();
  }
}

// Values stand in field order: server, tunnel, remembered, authenticated, failing names, then the
// three expected calls and the view. "auto_login_fails" reads true, true, true, false: nothing to
// load, a login to try, and its failure ends on the error view. The names become part of the test
// names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeStartupTest,
    ::testing::Values(StartupCase{"nothing_loaded", false, false, false, false, "", true, true,
                                  false, View::Content},
                      StartupCase{"server_present", true, false, false, false, "", false, true,
                                  false, View::Content},
                      StartupCase{"tunnel_connected_or_running", false, true, false, false, "",
                                  true, false, false, View::Content},
                      StartupCase{"server_and_tunnel", true, true, false, false, "", false, false,
                                  false, View::Content},
                      StartupCase{"remembered_signed_out", true, true, true, false, "", false,
                                  false, true, View::Content},
                      StartupCase{"remembered_signed_in", true, true, true, true, "", false, false,
                                  false, View::Content},
                      StartupCase{"session_restore_fails", false, false, false, false, "init", true,
                                  true, false, View::Error},
                      StartupCase{"auto_login_fails", true, true, true, false, "tryAutoLogin",
                                  false, false, true, View::Error},
                      StartupCase{"server_load_fails", false, false, false, false, "loadServer",
                                  true, true, false, View::Error},
                      StartupCase{"running_check_fails", false, false, false, false,
                                  "getVpnRunning", true, true, false, View::Error},
                      StartupCase{"registration_and_usage_fail", false, false, false, false,
                                  "register,loadUsage", true, true, false, View::Content},
                      StartupCase{"watchdog_start_fails", false, false, false, false, "watchdog",
                                  true, true, false, View::Error}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

TEST_F(HomeControllerTest, TheFourOperationsRunTogetherAndTheRestWaitsForAll) {
  holders_->gated = {"init", "loadServer", "getVpnRunning", "register"};
  auto home = Controller();
  home->start();
  home->start();  // once per screen
  ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(20));
  // With all four held, the exact list shows that each began before any had ended, and that
  // neither loadUsage nor the watchdog went ahead of them. The single "begin" shows that the
  // second start() did nothing.
  EXPECT_EQ(holders_->calls, (QStringList{"begin", "attachUsage", "listen", "init", "loadServer",
                                          "getVpnRunning", "register"}));
  EXPECT_EQ(home->view(), View::Loading);
  holders_->openGate();
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->completed == 1; }));
  EXPECT_EQ(holders_->begun, 1);
  EXPECT_EQ(home->view(), View::Content);
}

// The first pass removes the screen while registration is held and loadServer has already failed;
// the second removes it later, while the usage load is held. The readiness task must be completed
// in both, or it would stay open with no screen left to close it.
TEST_F(HomeControllerTest, AScreenGoneMidSequenceTouchesNothingButStillCompletesReadiness) {
  for (const char* gated : {"register", "loadUsage"}) {
    SCOPED_TRACE(gated);
    // A new script for each pass: the old gate stays open once opened, and the counts have to
    // start from zero.
    holders_ = std::make_shared<ScriptedHolders>();
    holders_->gated = {QString::fromLatin1(gated)};
    holders_->failing = {QStringLiteral("loadServer")};  // gone wins over a failure too
    // The usage load is reached only if the group before it succeeds, so this pass must have no
    // failure.
    if (QString::fromLatin1(gated) == "loadUsage") holders_->failing.clear();
    auto home = Controller();
    home->start();
    // The sequence has to be standing at the gate before the screen goes, otherwise this would
    // test a screen removed at some other point.
    ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->called(gated); }));
    home.reset();
    holders_->openGate();
    ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->completed == 1; }));
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(holders_->begun, 1);
    EXPECT_EQ(holders_->completed, 1);
    EXPECT_FALSE(holders_->called("watchdog"));
    EXPECT_FALSE(holders_->called("holdAutoRefresh"));
    EXPECT_FALSE(holders_->called("shouldShowCodePrompt"));
    EXPECT_TRUE(holders_->called("disposeListener"));
  }
}

TEST_F(HomeControllerTest, TryAgainRunsTheWholeSequenceWithItsOwnReadinessTask) {
  holders_->failing = {QStringLiteral("init")};
  holders_->hasServer = true;
  auto home = Controller();
  RunStartup(*home);
  EXPECT_EQ(home->view(), View::Error);
  EXPECT_EQ(home->errorTitle(), "The page could not be loaded");
  EXPECT_EQ(home->retryLabel(), "Try again");

  // The failure is lifted and init is held instead, so the loading view can be seen before the
  // second run ends. Clearing the calls makes the later checks speak of that run alone, while
  // begun and completed carry on to 2.
  holders_->failing.clear();
  holders_->gated = {QStringLiteral("init")};
  holders_->calls.clear();
  home->retry();
  EXPECT_EQ(home->view(), View::Loading);  // back to the loading card at once
  EXPECT_FALSE(home->loadError());
  holders_->openGate();
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->completed == 2; }));
  EXPECT_EQ(holders_->begun, 2);
  EXPECT_EQ(home->view(), View::Content);
  EXPECT_TRUE(holders_->called("init"));
  // The server is still present, so the second run judges the state again and skips this load.
  EXPECT_FALSE(holders_->called("loadServer"));
}

// In the third case the holders would say yes to the prompt, but the user is authenticated and
// they are not even asked. The second case asks, gets no, and offers nothing.
TEST_F(HomeControllerTest, TheCodePromptIsOfferedOnlyToASignedOutUserAfterTheContentShows) {
  struct Case {
    bool authenticated;
    bool showPrompt;
    bool asked;
    bool offered;
  };
  for (const Case c : {Case{false, true, true, true}, Case{false, false, true, false},
                       Case{true, true, false, false}}) {
    holders_ = std::make_shared<ScriptedHolders>();
    holders_->authenticated = c.authenticated;
    holders_->showPrompt = c.showPrompt;
    auto home = Controller();
    int offered = 0;
    // The view is checked inside the handler, at the moment of the offer, since a check after the
    // run could not tell which came first.
    QObject::connect(home.get(), &HomeController::codePromptRequested, [&] {
      EXPECT_EQ(home->view(), View::Content);
      ++offered;
    });
    RunStartup(*home);
    // One turn of the loop after the main column.
    EXPECT_EQ(offered, 0);
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(holders_->called("shouldShowCodePrompt"), c.asked);
    EXPECT_EQ(offered, c.offered ? 1 : 0);
  }
}

TEST_F(HomeControllerTest, ACodeLoginHandsTheNewUserOnAndSaysSo) {
  auto home = Controller();
  RunStartup(*home);
  // Connected after the start-up, so changes made during it are not counted.
  int userChanges = 0;
  QObject::connect(home.get(), &HomeController::userChanged, [&] { ++userChanges; });

  home->codePromptFinished(false);
  EXPECT_FALSE(holders_->called("updateCurrentUser"));
  EXPECT_FALSE(snackBars_.visible());

  // The holders' account changes before the controller is told, because the controller takes the
  // new user from them; the signal carries just success or failure.
  holders_->account = Account("new");
  home->codePromptFinished(true);
  EXPECT_EQ(home->user(), holders_->account);
  EXPECT_EQ(holders_->currentUser, holders_->account);
  EXPECT_EQ(userChanges, 1);
  EXPECT_EQ(snackBars_.text(), "Logged in successfully");
  EXPECT_FALSE(snackBars_.floating());
}

TEST_F(HomeControllerTest, TheDrawerFollowsTheSessionAndItsEntriesNavigate) {
  auto home = Controller();
  // Reads the entries anew on each call, so the same lambda serves before and after the sign-in.
  const auto ids = [&] {
    QStringList list;
    for (const QVariant& entry : home->drawerEntries()) list << entry.toMap()["id"].toString();
    return list;
  };
  EXPECT_EQ(ids(), QStringList{"signIn"});
  EXPECT_EQ(home->drawerEntries().front().toMap()["text"], "Log In");
  home->activateDrawerEntry(QStringLiteral("signIn"));
  EXPECT_EQ(navigation_.current(), "signIn");
  navigation_.backToHome();

  int changes = 0;
  QObject::connect(home.get(), &HomeController::drawerEntriesChanged, [&] { ++changes; });
  holders_->authenticated = true;
  // The script's flag is a plain field that notifies nobody, so the test sends the change signal
  // itself.
  emit holders_->isAuthenticatedChanged();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ids(), (QStringList{"account", "settings", "logout"}));

  home->activateDrawerEntry(QStringLiteral("account"));
  EXPECT_EQ(navigation_.routeNames(), (QStringList{"/", "account"}));
  navigation_.backToHome();
  int closes = 0;
  QObject::connect(home.get(), &HomeController::drawerCloseRequested, [&] {
    EXPECT_EQ(navigation_.depth(), 1);  // closed before the push
    ++closes;
  });
  home->activateDrawerEntry(QStringLiteral("settings"));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(navigation_.routeNames(), (QStringList{"/", "settings"}));
  navigation_.backToHome();

  // Logout: after the sign-out a new home screen replaces this one.
  const quint64 oldHome = navigation_.stack().back().key;
  holders_->gated = {QStringLiteral("signout")};
  home->activateDrawerEntry(QStringLiteral("logout"));
  EXPECT_TRUE(holders_->called("signout"));
  // While the sign-out is still held, the old screen must stay in place.
  EXPECT_EQ(navigation_.stack().back().key, oldHome);
  holders_->openGate();
  ASSERT_TRUE(ProcessEventsUntil([&] { return navigation_.stack().back().key != oldHome; }));
  EXPECT_EQ(navigation_.routeNames(), QStringList{"/"});
}

TEST_F(HomeControllerTest, ALogoutWhoseScreenWentMeanwhileNavigatesNowhere) {
  auto home = Controller();
  const quint64 oldHome = navigation_.stack().back().key;
  holders_->gated = {QStringLiteral("signout")};
  home->activateDrawerEntry(QStringLiteral("logout"));
  home.reset();
  holders_->openGate();
  // There is no event to wait for when nothing should happen, so the loop is given a fixed time in
  // which a wrong navigation could appear.
  ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(navigation_.stack().back().key, oldHome);
}

TEST_F(HomeControllerTest, TheLanguageMenuAndTheThemeToggle) {
  auto home = Controller();
  QStringList codes;
  for (const QVariant& item : home->languages()) codes << item.toMap()["code"].toString();
  EXPECT_EQ(codes, (QStringList{"en", "ar", "ru", "fa"}));
  // The flag is a pair of regional indicator symbols, here the letters S and A.
  EXPECT_EQ(home->languages()[1].toMap()["flag"], QString::fromUtf8("\U0001F1F8\U0001F1E6"));
  EXPECT_EQ(home->languages()[3].toMap()["name"], QString::fromUtf8("فارسی"));
  EXPECT_EQ(home->languageFace(), "EN");

  int faces = 0;
  QObject::connect(home.get(), &HomeController::languageChanged, [&] { ++faces; });
  home->chooseLanguage(QStringLiteral("fa"));
  EXPECT_EQ(faces, 1);
  EXPECT_EQ(home->languageFace(), "FA");
  // The choice is also written to the preferences, under the lower-case code rather than the face
  // shown on the button.
  EXPECT_EQ(preferences_->values.value("language_code"), "fa");
  // The drawer's texts follow the language; the menu stays the same.
  EXPECT_EQ(home->drawerEntries().front().toMap()["text"],
            lookupAppLocalizations(QStringLiteral("fa")).text(QStringLiteral("logIn")));
  EXPECT_EQ(home->languages()[0].toMap()["name"], "English");

  // Starts from the light system scheme: the first toggle gives Dark and turns the icon on, the
  // second turns it off again.
  EXPECT_FALSE(home->showsLightModeIcon());
  home->toggleTheme();
  EXPECT_EQ(theme_.themeMode(), ThemeController::ThemeMode::Dark);
  EXPECT_TRUE(home->showsLightModeIcon());
  home->toggleTheme();
  EXPECT_FALSE(home->showsLightModeIcon());
}

// A home screen replaced after sign-out or sign-in: the new one starts the usage refresh, then
// the old one's teardown runs (or the other way round). Before, the teardown stopped the refresh
// the new screen had just started.
class HomeRefreshOwnersTest : public HomeControllerTest {
 protected:
  // Runs once the members below exist, so the address handed to the script is that of a built
  // usage holder. From here on each hold goes to it and the script's own count is not used.
  HomeRefreshOwnersTest() {
    backend_.SetReply("POST", "/api/device/usage",
                      tools::FakeReply{200, "{\"download_bytes\":1,\"upload_bytes\":2}"});
    holders_->usage = &usage_;
  }

  testing::SignedInBackend session_{kFast};
  tools::FakeBackend& backend_ = session_.backend;
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
  // Takes its parts from the session, the identity channel and the fixture's preferences, so it
  // must stay declared after them.
  DeviceUsageProvider usage_{DeviceIdentityService(preferences_, identity_.channel, kFast),
                             session_.Api(), Clock::system(), kFast};
};

// Each finished start-up holds the refresh, and it stops with the last hold. Completions add up
// over the shared holders: the old and new home make 1 and 2, "first" makes 3, and "second",
// released from the gate, makes 4, the number awaited below.
TEST_F(HomeRefreshOwnersTest, OnlyTheLastHomeScreenToGoStopsTheUsageRefresh) {
  auto oldHome = Controller();
  RunStartup(*oldHome);
  ASSERT_TRUE(usage_.autoRefreshRunning());

  auto newHome = Controller();
  RunStartup(*newHome);
  oldHome.reset();
  EXPECT_TRUE(usage_.autoRefreshRunning());
  newHome.reset();
  EXPECT_FALSE(usage_.autoRefreshRunning());

  // The old one gone before the new one's start-up ends, and a screen that never reached the
  // main column: neither stops a refresh it does not hold.
  auto first = Controller();
  RunStartup(*first);
  // The gate has not been opened yet in this test, so "second" stops at init without a hold.
  // Dropping "first" then removes the only one and the refresh ends.
  holders_->gated = {QStringLiteral("init")};
  auto second = Controller();
  second->start();
  first.reset();
  EXPECT_FALSE(usage_.autoRefreshRunning());
  holders_->openGate();
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_->completed == 4; }));
  EXPECT_TRUE(usage_.autoRefreshRunning());
  // Never started, so it holds nothing, and its end must leave the hold of "second" in force.
  auto third = Controller();
  third.reset();
  EXPECT_TRUE(usage_.autoRefreshRunning());
  second.reset();
  EXPECT_FALSE(usage_.autoRefreshRunning());
}

}  // namespace
}  // namespace tovi::app
