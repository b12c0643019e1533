// The power button's controller: its display state for every view state and tap flag, its
// sizes, and its taps over the real connection holder (the host's real bridge with scripted
// service replies, the fake backend for the access gate, the registration and the server list,
// the stand-in curl for the tunnel probe): what each access outcome reports, shows and retries,
// and a cancel during the access check followed by a second tap.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <optional>
#include <vector>

#include "api_test_helpers.h"
#include "exceptions/state_error.h"
#include "power_button_rig.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::PowerButtonRig;
using testing::WaitUntil;
using tools::FakeReply;
using State = VpnViewState;
using Tone = PowerButtonController::Tone;

// The gate's limit 4.8 s, the access check's 2 s, the start's waits four tenths. At a tenth, a
// new connection's TLS handshake under ASan at the lowest priority ran past the check's 0.5 s,
// and the check asked again.
constexpr TimeScale kScale{0.4};
constexpr char kStandInCurl[] = TOVI_STAND_IN_CURL;
// The snack bar texts are compared whole, so a change of wording in the app has to be made here as
// well.
constexpr char kCannotStart[] = "VPN cannot start right now";
constexpr char kNoInternet[] = "No internet connection. VPN cannot start.";
constexpr char kDeviceSetup[] =
    "Couldn't set up this device. Check your internet connection and try again. If this keeps "
    "happening, try clearing the app's data (or reinstalling).";
constexpr char kExpired[] = "Your subscription has expired. Please renew to continue.";
constexpr char kEngineFailed[] = "The VPN engine could not be started. Please try again.";

std::string Body(const nlohmann::json& body) {
  return body.dump();
}
// The backend's pass. A refusal also comes with status 200 and differs only in can_start, so the
// status alone does not decide an access check.
FakeReply Allowed() {
  return FakeReply{200, Body({{"can_start", true}})};
}
// An error answer. Its message matters as much as its status: a 404 or 422 that names the server
// leads to another repair than one that does not.
FakeReply Failed(int status, const char* message) {
  return FakeReply{status, Body({{"message", message}})};
}

class PowerButtonControllerTest : public ::testing::Test {
 protected:
  // Each call builds a separate rig with start-up finished and a server chosen, so a tap is
  // accepted and goes straight to the access check. Tests of the earlier stages undo one of these
  // two steps. The caller owns the rig and must keep it until the tasks it awaits have ended.
  std::unique_ptr<PowerButtonRig> Rig(bool online = true, TimeScale scale = kScale) {
    auto rig = std::make_unique<PowerButtonRig>(QString::fromUtf8(kStandInCurl), scale, online);
    rig->provider->completeAppReadinessTask();
    rig->provider->setCurrentServer(PowerButtonRig::Server());
    return rig;
  }
};

TEST(PowerButtonDisplay, FollowsTheViewStateAndTheTapFlags) {
  using Inputs = PowerButtonController::DisplayInputs;
  // The five flags after the tone are positional in each row: animating, showConnected,
  // showCancel, switchingLabel, tapsBlocked. A new flag has to be added at the same place in all
  // rows.
  struct Row {
    const char* name;
    Inputs in;
    Tone tone;
    bool animating, showConnected, showCancel, switchingLabel, tapsBlocked;
  };
  const auto in = [](State state, bool ready = true) {
    Inputs inputs;
    inputs.viewState = state;
    inputs.appReady = ready;
    return inputs;
  };
  // A tap under way. Whether it starts or stops the connection matters while the state is still
  // connected: a stop tap keeps the green look, a start tap already shows the blue, animated one.
  const auto tap = [](Inputs inputs, bool starts, bool cancelled = false) {
    inputs.tapInProgress = true;
    inputs.tapStartsConnection = starts;
    inputs.cancelRequested = cancelled;
    return inputs;
  };
  // A cancel that is running sets both flags. With cancelRequested alone the cancel button is
  // hidden; with isCancelling it stays while connecting or disconnecting, and is hidden once
  // connected.
  const auto cancelling = [](Inputs inputs) {
    inputs.cancelRequested = true;
    inputs.isCancelling = true;
    return inputs;
  };
  const auto switching = [](Inputs inputs) {
    inputs.switchingServer = true;
    return inputs;
  };
  const auto starting = [](Inputs inputs) {
    inputs.startInProgress = true;
    return inputs;
  };
  // Pairs of rows differ in one input, to pin down what that input decides. Switching gives its
  // own label only in the connected state: the connecting and disconnecting rows keep
  // switchingLabel false. A start under way elsewhere offers the cancel button at idle but neither
  // animates nor blocks taps, whereas a start tap at idle does all three.
  const std::vector<Row> rows = {
      {"idle", in(State::idle), Tone::Blue, false, false, false, false, false},
      {"idle before start-up ends", in(State::idle, false), Tone::Blue, false, false, false, false,
       true},
      {"loadingServer", in(State::loadingServer), Tone::Blue, false, false, false, false, false},
      {"preparing", in(State::preparing), Tone::Blue, true, false, true, false, true},
      {"connecting", in(State::connecting), Tone::Blue, true, false, true, false, true},
      {"connecting, cancel pressed", tap(in(State::connecting), true, true), Tone::Blue, true,
       false, false, false, true},
      {"connecting, cancelling", cancelling(tap(in(State::connecting), true)), Tone::Blue, true,
       false, true, false, true},
      {"disconnecting, cancelling", cancelling(tap(in(State::disconnecting), true)), Tone::Red,
       true, false, true, false, true},
      {"connected, cancelling", cancelling(tap(in(State::connected), true)), Tone::Blue, true,
       false, false, false, true},
      {"connected", in(State::connected), Tone::Green, false, true, false, false, false},
      {"connected, stop tap", tap(in(State::connected), false), Tone::Green, false, true, false,
       false, true},
      {"connected, start tap", tap(in(State::connected), true), Tone::Blue, true, false, false,
       false, true},
      {"connected, switching", switching(in(State::connected)), Tone::Blue, true, false, false,
       true, true},
      {"disconnecting", in(State::disconnecting), Tone::Red, true, false, false, false, true},
      {"disconnecting, switching", switching(in(State::disconnecting)), Tone::Red, true, false,
       false, false, true},
      {"connecting, switching", switching(in(State::connecting)), Tone::Blue, true, false, true,
       false, true},
      {"idle, start tap (access check)", tap(in(State::idle), true), Tone::Blue, true, false, true,
       false, true},
      {"idle, start under way elsewhere", starting(in(State::idle)), Tone::Blue, false, false, true,
       false, false},
      {"reconnectRequired", in(State::reconnectRequired), Tone::Blue, false, false, false, false,
       false},
      {"error", in(State::error), Tone::Blue, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // deriveDisplay works from its inputs alone, so this test needs no holder, backend or event
    // loop.
    const PowerButtonController::Display display = PowerButtonController::deriveDisplay(row.in);
    EXPECT_EQ(display.tone, row.tone);
    EXPECT_EQ(display.animating, row.animating);
    EXPECT_EQ(display.showConnected, row.showConnected);
    EXPECT_EQ(display.showCancel, row.showCancel);
    EXPECT_EQ(display.switchingLabel, row.switchingLabel);
    EXPECT_EQ(display.tapsBlocked, row.tapsBlocked);
  }
}

TEST(PowerButtonSizes, ThreeClassesByTheWindow) {
  struct Row {
    double width, height;
    bool landscape, compact;
    double square, diameter, icon, outer, inner;
  };
  // Either dimension alone makes a window compact: 429 is too narrow even at a height of 900, and
  // 649 is too low even at a width of 500. A compact portrait window shrinks only the square, from
  // 240 to 224. Landscape has one set of sizes, so 700x600 gets the same as 1000x660 although its
  // compact flag is set.
  const std::vector<Row> rows = {
      {550, 932, false, false, 240, 180, 72, 122, 106},
      {360, 640, false, true, 224, 180, 72, 122, 106},
      {429, 900, false, true, 224, 180, 72, 122, 106},
      {500, 649, false, true, 224, 180, 72, 122, 106},
      {1000, 660, true, false, 190, 150, 60, 102, 88},
      {700, 600, true, true, 190, 150, 60, 102, 88},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height);
    const PowerButtonController::Sizes sizes =
        PowerButtonController::sizesFor(row.width, row.height);
    EXPECT_EQ(sizes.landscape, row.landscape);
    EXPECT_EQ(sizes.compact, row.compact);
    EXPECT_EQ(sizes.square, row.square);
    EXPECT_EQ(sizes.diameter, row.diameter);
    EXPECT_EQ(sizes.icon, row.icon);
    EXPECT_EQ(sizes.outerRadius, row.outer);
    EXPECT_EQ(sizes.innerRadius, row.inner);
  }
}

// The holder's own fields reach the display, and the overlay's texts follow it.
TEST_F(PowerButtonControllerTest, TheDisplayFollowsTheHolder) {
  auto rig = Rig();
  PowerButtonController& button = *rig->controller;
  // Counts one notification for each of the seven holder calls below: start-up begun and
  // completed, connecting, connected, switching on and off, disconnecting. A further holder call
  // in this test changes the expected total.
  int changes = 0;
  QObject::connect(&button, &PowerButtonController::displayChanged, [&] { ++changes; });
  EXPECT_FALSE(button.tapsBlocked());
  rig->provider->beginAppReadinessTask();
  EXPECT_TRUE(button.tapsBlocked());
  rig->provider->completeAppReadinessTask();

  rig->provider->_setState(State::connecting);
  EXPECT_TRUE(button.animating());
  EXPECT_TRUE(button.showCancel());
  // The texts end in the single ellipsis character U+2026, not in three full stops, and the
  // comparison is exact.
  EXPECT_EQ(button.overlayTitle(), QStringLiteral("Connecting\u2026"));
  EXPECT_EQ(button.overlayHint(), QStringLiteral("Please wait while we connect you securely."));
  rig->provider->_setState(State::connected);
  EXPECT_EQ(button.tone(), Tone::Green);
  EXPECT_TRUE(button.showConnected());
  rig->provider->_setSwitchingServer(true);
  // The state is still connected here, so the switching flag alone replaces the overlay's text.
  EXPECT_EQ(button.overlayTitle(), QStringLiteral("Switching server\u2026"));
  rig->provider->_setSwitchingServer(false);
  rig->provider->_setState(State::disconnecting);
  EXPECT_EQ(button.tone(), Tone::Red);
  EXPECT_EQ(button.overlayTitle(), QStringLiteral("Disconnecting\u2026"));
  EXPECT_EQ(button.overlayHint(), QStringLiteral("Please wait while we disconnect safely."));
  EXPECT_EQ(changes, 7);
}

// The overlay fades out with the texts and icon of the state it faded in with (a stop that
// ended says "Disconnecting…" until it has gone, not "Connecting…"), and fades in with the new
// state's.
TEST_F(PowerButtonControllerTest, TheOverlayFadesOutWithWhatItShowed) {
  // One holder update. The switching flag defaults to false, so a step that doesn't name it also
  // ends a switch begun by the step before.
  struct Step {
    State state;
    bool switching = false;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool animating;
    const char* title;
    const char* hint;
  };
  // The rows must use these variables and not repeat the literals, since the last check of the
  // loop compares the title's pointer, not its characters.
  const char* connecting = "Connecting\u2026";
  const char* connectingHint = "Please wait while we connect you securely.";
  const char* disconnecting = "Disconnecting\u2026";
  const char* disconnectingHint = "Please wait while we disconnect safely.";
  const std::vector<Row> rows = {
      {"a start that connected",
       {{State::connecting}, {State::connected}},
       false,
       connecting,
       connectingHint},
      {"a stop that ended",
       {{State::connected}, {State::disconnecting}, {State::idle}},
       false,
       disconnecting,
       disconnectingHint},
      {"a stop that failed",
       {{State::connected}, {State::disconnecting}, {State::error}},
       false,
       disconnecting,
       disconnectingHint},
      {"a switch that ended",
       {{State::connected}, {State::connected, true}, {State::connected}},
       false,
       "Switching server\u2026",
       "Please wait while we prepare the new server."},
      {"a start after a stop",
       {{State::connected}, {State::disconnecting}, {State::idle}, {State::connecting}},
       true,
       connecting,
       connectingHint},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for each row: the overlay remembers what it last showed, and one row's text
    // would otherwise carry over into the next.
    auto rig = Rig();
    PowerButtonController& button = *rig->controller;
    for (const Step& step : row.steps) {
      // The flag is set before the state. In the row of a switch that ended, the state stays
      // connected throughout, so the flag's changes alone fade the overlay in and out.
      rig->provider->_setSwitchingServer(step.switching);
      rig->provider->_setState(step.state);
    }
    // Only the final look is checked. For connected, disconnecting, idle the overlay no longer
    // animates, yet its title must still be the disconnecting one. When connecting follows, it
    // animates again and takes the new text.
    EXPECT_EQ(button.animating(), row.animating);
    EXPECT_EQ(button.overlayTitle().toStdString(), row.title);
    EXPECT_EQ(button.overlayHint().toStdString(), row.hint);
    // Whether the overlay counts as disconnecting is held back together with its texts, so it
    // remains true after the state has gone on to idle or error.
    EXPECT_EQ(button.overlayDisconnecting(), row.title == disconnecting);
  }
}

// Each access outcome: what is reported, what the snack bar says, how often the backend was
// asked, and whether the start went on.
TEST_F(PowerButtonControllerTest, TapOutcomes) {
  // An empty reportType means that nothing may be reported, and an empty snack that nothing may be
  // shown. An empty reportStatus beside a given type means a report that carries no HTTP status,
  // as for a time-out.
  struct Row {
    const char* name;
    std::vector<FakeReply> access;
    bool online;
    std::optional<const char*> reportType;
    std::optional<int> reportStatus;
    std::optional<const char*> snack;
    std::size_t accessRequests;
    std::size_t registrations;
    bool connects;
    // The service never reports the engine running.
    bool engineStuck = false;
    // The check fails before it asks the backend.
    bool localFailure = false;
    // The start's direct internet check fails.
    bool offlineStart = false;
  };
  // The values are status, body, content type, delay and whether the connection is dropped. With
  // the drop set, the 200 never reaches the app as an answer.
  const FakeReply dropped{200, "", "application/json", 0ms, true};
  // Three seconds is past the check's limit of 2 s, so the pass in this reply comes too late. Two
  // such time-outs take about 4 s and still fit into the gate's 4.8 s, which is why the row
  // expects two requests.
  const FakeReply slow{200, Body({{"can_start", true}}), "application/json", 3000ms};
  // No row asks for access more than twice: a repair or a time-out earns one retry, and a second
  // failure ends the tap. An answer naming the server, in capitals too, leads to a retry without a
  // registration; another 404 registers the device first, and another 422 is not retried. A failed
  // retry is reported as the repair's failure with the second answer's status: after 422 and then
  // 404, the report says 404. In the refusal, the text follows the reason plan_expired, not the
  // message "x".
  const std::vector<Row> rows = {
      {"allowed", {Allowed()}, true, {}, {}, {}, 1, 0, true},
      {"refused, with Get Key",
       {FakeReply{200, Body({{"can_start", false}, {"reason", "plan_expired"}, {"message", "x"}})}},
       true,
       {},
       {},
       kExpired,
       1,
       0,
       false},
      {"404 naming the server: fresh server, retry",
       {Failed(404, "Server not found"), Allowed()},
       true,
       {},
       {},
       {},
       2,
       0,
       true},
      {"422 naming the SERVER: retry fails once",
       {Failed(422, "SERVER is disabled"), Failed(404, "server gone")},
       true,
       "server_repair_failed",
       404,
       kCannotStart,
       2,
       0,
       false},
      {"404 otherwise: device repair, retry",
       {Failed(404, "Device not found"), Allowed()},
       true,
       {},
       {},
       {},
       2,
       1,
       true},
      {"404 otherwise: retry fails once",
       {Failed(404, "Device not found")},
       true,
       "device_repair_failed",
       404,
       kDeviceSetup,
       2,
       1,
       false},
      {"422 otherwise: no retry",
       {Failed(422, "Bad payload")},
       true,
       "validation",
       422,
       kCannotStart,
       1,
       0,
       false},
      {"500", {Failed(500, "boom")}, true, "serverUnavailable", 500, kCannotStart, 1, 0, false},
      {"no internet", {dropped}, false, {}, {}, kNoInternet, 1, 0, false},
      {"the request's time-out, twice", {slow}, true, "timeout", {}, kCannotStart, 2, 0, false},
      {"a failure of the check's own",
       {Allowed()},
       true,
       "local_exception",
       {},
       kCannotStart,
       0,
       0,
       false,
       false,
       true},
      {"allowed, the engine does not start",
       {Allowed()},
       true,
       {},
       {},
       kEngineFailed,
       1,
       0,
       false,
       true},
      {"allowed, no internet before the start: told to connect once online",
       {Allowed()},
       true,
       {},
       {},
       "No internet connection. Please connect again when you are online.",
       1,
       0,
       false,
       false,
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rig = Rig(row.online);
    rig->backend.SetReplies("POST", PowerButtonRig::kAccessPath, row.access);
    if (!row.engineStuck) rig->ScriptConnect();
    // With each of these calls answered false, the start gets as far as the engine and fails
    // there. Access was allowed, so the user sees the engine's text and no access failure is
    // reported.
    if (row.engineStuck) {
      for (const char* method : {"stop", "start", "logConnectionProbe", "isRunning"}) {
        rig->host->script(QString::fromLatin1(method), {testing::ScriptedVpnReply::ok(false)});
      }
    }
    // All three probe paths must fail: a success at one of them could count as proof of internet.
    // The access request still succeeds, which separates this row from the one with no internet at
    // all.
    if (row.offlineStart) {
      for (const char* path : {"/generate_204", "/trace", "/ip"}) {
        rig->backend.SetReply("GET", path, FakeReply{503, ""});
      }
    }
    // A copy of the rig's own services, so that a row can replace the access check alone and leave
    // the other parts real.
    PowerButtonServices::Parts parts = rig->services->parts();
    if (row.localFailure) {
      // The co_return is never reached, but it makes the lambda a coroutine: the exception is then
      // kept in the task and thrown where the controller awaits it, not at the call.
      parts.accessCheck = [](std::shared_ptr<ScreenContext>, VpnServer) -> QCoro::Task<bool> {
        throw StateError("no device identity");
        co_return false;
      };
    }
    // The controller is given only a pointer, so this object has to live until the awaited tap
    // below has ended.
    PowerButtonServices services(parts);
    rig->controller->setServices(&services);
    // Requests made while the rig was set up are dropped, so the counts below belong to the tap
    // alone.
    rig->backend.ClearRequests();
    Await(rig->controller->onTap());

    EXPECT_EQ(rig->AccessRequests(), row.accessRequests);
    EXPECT_EQ(rig->backend.Requests("POST", PowerButtonRig::kRegisterPath).size(),
              row.registrations);
    if (row.reportType) {
      ASSERT_EQ(rig->reports.size(), 1u);
      EXPECT_EQ(rig->reports[0].type, QString::fromUtf8(*row.reportType));
      // Both sides are optionals: a report with a status fails a row that expects none, and the
      // other way round.
      EXPECT_EQ(rig->reports[0].status, row.reportStatus);
    } else {
      EXPECT_TRUE(rig->reports.empty());
    }
    if (row.snack) {
      ASSERT_EQ(rig->Snacks().size(), 1u);
      EXPECT_EQ(rig->LastSnack(), QString::fromUtf8(*row.snack));
    } else {
      EXPECT_TRUE(rig->Snacks().empty()) << rig->LastSnack().toStdString();
    }
    // Compares two truth values, so a row that must not connect fails if it does.
    EXPECT_EQ(rig->provider->viewState() == State::connected, row.connects);
    // The engine is started only after access is granted and internet is found. The stuck engine
    // was asked to start although it never connected, while the offline start must stop before
    // that call.
    EXPECT_EQ(rig->host->methods().contains("start"), row.connects || row.engineStuck);
    if (row.offlineStart) {
      // Nothing retries by itself.
      EXPECT_EQ(rig->provider->viewState(), State::error);
    }
    // The button is reset in every case.
    EXPECT_FALSE(rig->controller->tapInProgress());
    // Without this reset a failed tap would leave the button dead, and the user could not try
    // again.
    EXPECT_FALSE(rig->controller->tapsBlocked());
  }
}

// The home's account (a map, as QML hands it) is the one the start is given.
TEST_F(PowerButtonControllerTest, TheStartGetsTheHomesUser) {
  auto rig = Rig();
  rig->ScriptConnect();
  User user;
  user.id = 42;
  user.name = QStringLiteral("Ana");
  EXPECT_FALSE(rig->provider->currentUser().has_value());
  // The account goes through JSON text into a QVariantMap, so its fields arrive as loosely typed
  // values and the controller has to rebuild the User, the number 42 included.
  rig->controller->setUserValue(
      QJsonDocument::fromJson(encodeJson(user.toJson())).object().toVariantMap());
  Await(rig->controller->onTap());
  ASSERT_EQ(rig->provider->viewState(), State::connected);
  // The holder had no user before the tap, so this one can only have come with the start.
  ASSERT_TRUE(rig->provider->currentUser().has_value());
  EXPECT_EQ(rig->provider->currentUser()->id, 42);
  EXPECT_EQ(rig->provider->currentUser()->name, QStringLiteral("Ana"));
}

// The denial's "Get Key" runs the temporary key request for the button's screen.
TEST_F(PowerButtonControllerTest, ADenialOffersGetKey) {
  auto rig = Rig();
  // The text shown follows the reason, free_limit_reached. The backend's own message must not
  // appear in the snack bar.
  rig->Allow(false, "free_limit_reached", "ignored");
  Await(rig->controller->onTap());
  ASSERT_TRUE(rig->snackBars->visible());
  EXPECT_EQ(rig->snackBars->text(),
            QStringLiteral("Your free traffic has ended. Please subscribe to continue."));
  EXPECT_EQ(rig->snackBars->actionLabel(), QStringLiteral("Get Key"));
  // The key request is made only by pressing the action, not by showing the denial.
  rig->snackBars->pressAction();
  EXPECT_EQ(rig->keyRequests, 1);
}

TEST_F(PowerButtonControllerTest, TapsThatDoNotStart) {
  // Before the start-up has ended: nothing at all.
  {
    auto rig = Rig();
    rig->provider->beginAppReadinessTask();
    rig->controller->tap();
    // The condition is never true, so this simply runs the event loop for 200 ms. A tap that
    // wrongly went ahead would have that time to reach the backend; checking at once would prove
    // nothing.
    WaitUntil([] { return false; }, 200ms);
    EXPECT_EQ(rig->AccessRequests(), 0u);
    EXPECT_TRUE(rig->Snacks().empty());
  }
  // A busy holder: the state's text.
  {
    auto rig = Rig();
    // The tap is turned away before the access check, so the backend must not be asked at all.
    rig->provider->_setState(State::loadingServer);
    Await(rig->controller->onTap());
    EXPECT_EQ(rig->LastSnack(), QStringLiteral("Loading server..."));
    EXPECT_EQ(rig->AccessRequests(), 0u);
  }
  // No server anywhere: the holder's error, or the button's own text.
  {
    auto rig = Rig();
    // With no current server and an empty list from the backend, the tap has nothing to connect
    // to. It must end before the access check and release the button.
    rig->provider->setCurrentServer(nullptr);
    rig->backend.SetReply("GET", PowerButtonRig::kServersPath, FakeReply{200, R"({"servers":[]})"});
    Await(rig->controller->onTap());
    // The holder's error takes precedence when it has any text left after trimming. Either outcome
    // is accepted, but the snack bar must never be empty.
    const QString error = rig->provider->errorText().trimmed();
    EXPECT_EQ(rig->LastSnack(),
              error.isEmpty()
                  ? QStringLiteral("No VPN server is currently available. Please try again.")
                  : error);
    EXPECT_FALSE(rig->controller->tapInProgress());
    EXPECT_EQ(rig->AccessRequests(), 0u);
  }
  // The green button stops, even when a start would be refused.
  {
    auto rig = Rig();
    rig->ScriptConnect();
    Await(rig->controller->onTap());
    ASSERT_EQ(rig->provider->viewState(), State::connected);
    // The refusal is set only after the connection is up. A stop that went through the access
    // check would now fail and leave the user connected.
    rig->Allow(false, "plan_expired");
    rig->backend.ClearRequests();
    Await(rig->controller->onTap());
    EXPECT_EQ(rig->provider->viewState(), State::idle);
    EXPECT_EQ(rig->AccessRequests(), 0u);
    // One stop belongs to the start, which clears the engine before starting it, and one to this
    // second tap.
    EXPECT_EQ(rig->host->methods().count("stop"), 2);
    EXPECT_TRUE(rig->Snacks().empty());
  }
}

// Cancel while the access check waits for the backend, then tap again at once: the cancelled
// tap neither starts (its late pass, which arrives before the second tap's) nor shows anything
// (its late denial), and the second tap connects once, silently.
TEST_F(PowerButtonControllerTest, CancelDuringTheAccessCheckThenTapAgain) {
  // The two answers go wrong in different ways if the cancelled tap takes notice of them: the pass
  // would start a second connection, the denial would show a message over the second tap.
  const std::vector<std::pair<const char*, nlohmann::json>> lateAnswers = {
      {"a late pass", {{"can_start", true}}},
      {"a late denial", {{"can_start", false}, {"reason", "plan_expired"}}}};
  for (const auto& [name, late] : lateAnswers) {
    SCOPED_TRACE(name);
    // The backend's answers within the request's limit of 2 s.
    auto rig = Rig();
    // The start is held: a start of the cancelled tap would still run when the second one asks.
    rig->ScriptConnect(600ms);
    // Timings from the first tap, with the second one right behind it: the late answer comes at
    // about 400 ms and the second tap's at about 700 ms. A start wrongly made by the cancelled tap
    // would last from 400 to 1000 ms, and so would still be running when the second tap is allowed
    // to start.
    FakeReply secondAnswer = Allowed();
    secondAnswer.delay = 700ms;
    rig->backend.SetReplies("POST", PowerButtonRig::kAccessPath,
                            {FakeReply{200, Body(late), "application/json", 400ms}, secondAnswer});
    PowerButtonController& button = *rig->controller;

    // The task begins to run at once and is kept, not awaited, so that the cancel can be made
    // while it is suspended in the access check.
    QCoro::Task<void> first = button.onTap();
    // The cancel has to wait until the backend has the request; an earlier one would test a tap
    // that never asked.
    ASSERT_TRUE(WaitUntil([&] { return rig->AccessRequests() == 1; }));
    EXPECT_TRUE(button.showCancel());
    // Cancelling must not wait for the backend: the button is free again at once, while the first
    // task is still suspended.
    Await(button._cancelConnect());
    EXPECT_FALSE(button.tapInProgress());
    EXPECT_FALSE(button.tapsBlocked());

    QCoro::Task<void> second = button.onTap();
    // True as soon as onTap returns its task, before the event loop runs, so there is no gap in
    // which a third tap could slip in.
    EXPECT_TRUE(button.tapInProgress());
    // Both tasks have to finish before the checks, so that what the first one does late is seen as
    // well. It must also leave the second tap's flags alone, as it no longer owns the button.
    Await(std::move(second));
    Await(std::move(first));

    EXPECT_EQ(rig->provider->viewState(), State::connected);
    // One start for two taps: the cancelled one asked for access, which makes two requests, but
    // never got to the engine.
    EXPECT_EQ(rig->host->methods().count("start"), 1);
    EXPECT_EQ(rig->AccessRequests(), 2u);
    EXPECT_TRUE(rig->Snacks().empty()) << rig->LastSnack().toStdString();
    EXPECT_FALSE(button.tapInProgress());
    EXPECT_TRUE(button.showConnected());
  }
}

// Cancel during the start itself: the start is given up, the state ends idle, no message.
TEST_F(PowerButtonControllerTest, CancelDuringTheStartEndsQuietly) {
  auto rig = Rig();
  // Holds the start for 800 ms, so that the cancel below falls within it.
  rig->ScriptConnect(800ms);
  PowerButtonController& button = *rig->controller;
  QCoro::Task<void> tap = button.onTap();
  // Waiting for the engine call puts the cancel after the access check; the test above covers the
  // cancel during it.
  ASSERT_TRUE(WaitUntil([&] { return rig->host->methods().contains("start"); }));
  // Not awaited yet, because the cancelling look exists only while this task is running.
  QCoro::Task<void> cancel = button._cancelConnect();
  EXPECT_TRUE(button.isCancelling());
  EXPECT_EQ(button.cancelLabel(), QStringLiteral("Cancelling\u2026"));
  EXPECT_EQ(button.cancelAccessibleName(), QStringLiteral("Cancelling VPN connection"));
  // The button stays, in its cancelling look, until the cancel has ended.
  EXPECT_TRUE(button.showCancel());
  // The start is still suspended in its held reply, so the tap is awaited too. Its failure is the
  // result of the cancel and must not reach the snack bar.
  Await(std::move(cancel));
  Await(std::move(tap));
  EXPECT_EQ(rig->provider->viewState(), State::idle);
  EXPECT_TRUE(rig->Snacks().empty()) << rig->LastSnack().toStdString();
  EXPECT_FALSE(button.isCancelling());
}

// The button leaving during the access check: nothing is shown or set afterwards.
TEST_F(PowerButtonControllerTest, AButtonGoneDuringTheCheckShowsNothing) {
  auto rig = Rig();
  rig->ScriptConnect();
  // A denial, since with the button still there it would show a message. The 300 ms leave time to
  // destroy the controller before the answer arrives.
  rig->backend.SetReply("POST", PowerButtonRig::kAccessPath,
                        FakeReply{200, Body({{"can_start", false}}), "application/json", 300ms});
  QCoro::Task<void> tap = rig->controller->onTap();
  ASSERT_TRUE(WaitUntil([&] { return rig->AccessRequests() == 1; }));
  // Destroys the controller while its coroutine is suspended. The task is held by the test and
  // still runs to its end, so after each wait the code must find out whether the button exists
  // before it touches a member.
  rig->controller.reset();
  Await(std::move(tap));
  EXPECT_TRUE(rig->Snacks().empty());
  // The start is scripted, so only the tap's own decision keeps the engine from being called.
  EXPECT_FALSE(rig->host->methods().contains("start"));
}

}  // namespace
}  // namespace tovi::app
