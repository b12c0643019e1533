// The power button on screen, in a real window on a virtual X display of its own, over the real
// connection holder, the fake backend and the scripted service (which holds `start` and `stop`
// unanswered as long as told): screenshots of each state with the loop frozen at a phase, a
// few pixel checks, real clicks from idle to connected and back, the cancel, a denial with its
// "Get Key", the painted rings alone, and the process's CPU while the rings turn.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_test_helpers.h"
#include "contrast_check.h"
#include "demo_data.h"
#include "gui_process.h"
#include "power_button_rig.h"
#include "process_events.h"
#include "startup/app_holders.h"
#include "startup/app_main.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "tovi/app/build_settings.h"
#include "tovi/channel/fake/scripted_channel_handler.h"
#include "ui/connect/power_dots_item.h"
#include "utils/trust_bundle.h"
#include "virtual_display.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::PowerButtonRig;
using testing::ProcessEventsUntil;
using State = VpnViewState;

constexpr TimeScale kScale{0.1};
constexpr char kStandInCurl[] = TOVI_STAND_IN_CURL;
// The phase the screenshots show: a dot of the outer ring then sits straight above the centre.
constexpr double kPhase = 0.15;
constexpr QRgb kBlue = 0xFF1E88E5;
constexpr QRgb kGreen = 0xFF43A047;
constexpr QRgb kRed = 0xFFE53935;

// The disc under the overlay: its colour darkened by the shade that keeps the overlay's white
// texts readable (24 % black).
::testing::AssertionResult Shaded(QRgb seen, QRgb tone) {
  const auto channel = [](int value) { return static_cast<int>(std::lround(value * 0.76)); };
  const QColor expected(channel(qRed(tone)), channel(qGreen(tone)), channel(qBlue(tone)));
  const QColor actual(seen);
  if (std::abs(actual.red() - expected.red()) <= 3 &&
      std::abs(actual.green() - expected.green()) <= 3 &&
      std::abs(actual.blue() - expected.blue()) <= 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << actual.name().toStdString() << " is not " << expected.name().toStdString();
}
constexpr std::chrono::milliseconds kHeldStart{7000};
constexpr std::chrono::seconds kCpuWindow{3};

// The button in the middle of a plain window, with a stand-in for the home's snack bar.
constexpr char kHarness[] = R"(
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Rectangle {
    color: appTheme.theme.background
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    PowerButtonWidget {
        objectName: "button"
        anchors.centerIn: parent
        frozen: true
        phase: 0.15
    }
    Rectangle {
        visible: snackBars.visible
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 12 }
        height: Math.max(52, message.implicitHeight + 24)
        radius: 6
        color: "#323232"
        Label {
            id: message
            anchors { left: parent.left; leftMargin: 14; right: action.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            text: snackBars.text
            color: "white"
            wrapMode: Text.WordWrap
        }
        Button {
            id: action
            visible: snackBars.actionLabel.length > 0
            anchors { right: parent.right; rightMargin: 6; verticalCenter: parent.verticalCenter }
            flat: true
            text: snackBars.actionLabel
            Material.foreground: "#90CAF9"
        }
    }
}
)";

constexpr char kRingsAlone[] = R"(
import QtQuick
import Tovi.App

Rectangle {
    color: "white"
    PowerDots {
        objectName: "dots"
        anchors.centerIn: parent
        width: extent
        height: extent
        outerColor: "#1E88E5"
        innerColor: "#1E88E5"
        outerRadius: 122
        innerRadius: 106
    }
}
)";

// The process's display, folder and application, and the theme the screens read.
struct PowerButtonProcess {
  PowerButtonProcess() : gui(800, 900, "power_button_widget_test") {
    // The build's bundle holds the fake backend's CA.
    TrustBundle::install(QString::fromUtf8(build::kTrustBundlePath));
    theme = std::make_unique<AnimatedTheme>(ThemeController::instance());
  }

  testing::GuiProcess gui;
  std::unique_ptr<AnimatedTheme> theme;
};

PowerButtonProcess* gui = nullptr;

void Save(const QImage& image, const char* name) {
  testing::GuiProcess::save(image, QStringLiteral("power_button_") + QString::fromLatin1(name));
}

// Runs the event loop, idle between events.
void Wait(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The process's CPU time (user and system, all threads).
std::chrono::microseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class PowerButtonWidgetTest : public ::testing::Test {
 protected:
  PowerButtonWidgetTest() {
    ThemeController& theme = ThemeController::instance();
    theme.changeLanguage(QStringLiteral("en"));
    theme.setThemeMode(ThemeController::ThemeMode::Light);
    Remake();
  }

  // A fresh holder and service; channelScale: the channel's own limits.
  void Remake(std::optional<TimeScale> channelScale = std::nullopt) {
    rig.reset();
    rig = std::make_unique<PowerButtonRig>(QString::fromUtf8(kStandInCurl), kScale, true,
                                           channelScale);
    rig->provider->completeAppReadinessTask();
    rig->provider->setCurrentServer(PowerButtonRig::Server());
  }

  void Show(const char* source = kHarness, QSize size = {420, 560}) {
    QFile file(gui->gui.folder.filePath("harness.qml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(source);
    file.close();
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine->rootContext();
    context->setContextProperty(QStringLiteral("themeController"), &ThemeController::instance());
    context->setContextProperty(QStringLiteral("appTheme"), gui->theme.get());
    context->setContextProperty(QStringLiteral("vpnProvider"), rig->provider.get());
    context->setContextProperty(QStringLiteral("snackBars"), rig->snackBars.get());
    context->setContextProperty(QStringLiteral("powerButtonServices"), rig->services.get());
    view = std::make_unique<QQuickView>(engine.get(), nullptr);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(size);
    view->setSource(QUrl::fromLocalFile(file.fileName()));
    ASSERT_EQ(view->status(), QQuickView::Ready)
        << view->errors().value(0).toString().toStdString();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    button = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("button"));
    if (button) controller = button->property("controller").value<PowerButtonController*>();
  }

  QPoint Centre() const {
    return button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  }
  QImage Frame() {
    Wait(120ms);
    return view->grabWindow();
  }
  void Click(QPoint at) { QTest::mouseClick(view.get(), Qt::LeftButton, {}, at); }
  void ClickNamed(const char* name) {
    auto* item = view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
    ASSERT_NE(item, nullptr);
    Click(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  // Inside the disc, left of its icon and overlay.
  QRgb DiscColour(const QImage& frame) const {
    const QPoint centre = Centre();
    return frame.pixel(centre.x() - int(controller->diameter() / 2) + 10, centre.y());
  }
  // The outer ring's dot straight above the centre, beyond the button's square.
  void ExpectTopDot(const QImage& frame) const {
    const QPoint centre = Centre();
    const int top = centre.y() - int(controller->outerRadius());
    EXPECT_LT(top, centre.y() - controller->squareSize() / 2);
    const QColor dot = frame.pixelColor(centre.x(), top);
    const QColor background = frame.pixelColor(centre.x(), top - 8);
    EXPECT_NE(dot, background);
    EXPECT_GT(dot.blue() - dot.red(), 20) << dot.name().toStdString();
  }
  void SetFrozen(bool frozen) { button->setProperty("frozen", frozen); }

  std::unique_ptr<PowerButtonRig> rig;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickView> view;
  QQuickItem* button = nullptr;
  PowerButtonController* controller = nullptr;
};

// Idle, then a tap with `start` held: connecting with its rings and the cancel button, the CPU
// while the rings turn, then the cancel (in Russian, dark) until the start has ended.
TEST_F(PowerButtonWidgetTest, IdleConnectingAndCancelling) {
  rig->ScriptConnect(kHeldStart);
  Show();
  QImage frame = Frame();
  Save(frame, "idle_en_light");
  EXPECT_EQ(DiscColour(frame), kBlue);
  EXPECT_FALSE(controller->animating());

  Click(Centre());
  ASSERT_TRUE(ProcessEventsUntil([&] { return rig->host->methods().contains("start"); }));
  EXPECT_EQ(rig->provider->viewState(), State::connecting);
  frame = Frame();
  Save(frame, "connecting_en_light");
  EXPECT_TRUE(Shaded(DiscColour(frame), kBlue));
  ExpectTopDot(frame);
  EXPECT_EQ(controller->cancelLabel(), QStringLiteral("Cancel connection"));
  EXPECT_TRUE(controller->showCancel());

  ThemeController::instance().changeLanguage(QStringLiteral("ru"));
  ThemeController::instance().setThemeMode(ThemeController::ThemeMode::Dark);
  Wait(400ms);
  ClickNamed("cancelButton");
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller->isCancelling(); }));
  frame = Frame();
  Save(frame, "cancelling_ru_dark");
  EXPECT_EQ(controller->cancelLabel(), QStringLiteral("Cancelling\u2026"));
  // Its small white spinner is drawn in the first frames that show it.
  const auto* spinner =
      view->rootObject()->findChild<QQuickItem*>(QStringLiteral("cancellingSpinner"));
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_GT(testing::PixelsNear(spinner, frame, Qt::white, 90), 5);
  EXPECT_TRUE(Shaded(DiscColour(frame), kRed));

  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller->isCancelling(); }, 15s));
  EXPECT_EQ(rig->provider->viewState(), State::idle);
  EXPECT_TRUE(rig->Snacks().empty()) << rig->LastSnack().toStdString();
  frame = Frame();
  EXPECT_EQ(DiscColour(frame), kBlue);
}

// Between the stop and the start of a server switch: "Switching server…" with its hint, in
// Persian, in both themes; no cancel button, since no start runs yet.
TEST_F(PowerButtonWidgetTest, SwitchingServerBetweenItsStopAndItsStart) {
  Show();
  for (const bool dark : {false, true}) {
    ThemeController::instance().changeLanguage(QStringLiteral("fa"));
    ThemeController::instance().setThemeMode(dark ? ThemeController::ThemeMode::Dark
                                                  : ThemeController::ThemeMode::Light);
    static_cast<ServerListOwner&>(*rig->provider).setSwitchingServer(true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return controller->animating(); }));
    SetFrozen(true);
    Wait(400ms);
    const QImage frame = Frame();
    Save(frame, dark ? "switching_server_fa_dark" : "switching_server_fa_light");
    EXPECT_EQ(controller->overlayTitle(), QStringLiteral("Switching server\u2026"));
    EXPECT_EQ(controller->overlayHint(),
              QStringLiteral("Please wait while we prepare the new server."));
    EXPECT_FALSE(controller->showCancel());
    EXPECT_TRUE(Shaded(DiscColour(frame), kBlue));
    SetFrozen(false);
    static_cast<ServerListOwner&>(*rig->provider).setSwitchingServer(false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller->animating(); }));
  }
}

// Real clicks: idle → connecting → connected (the service answers), then → disconnecting (the
// stop held) → idle.
TEST_F(PowerButtonWidgetTest, ClickThroughConnectAndDisconnect) {
  rig->ScriptConnect(0ms, 1500ms);
  Show();
  Click(Centre());
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return rig->provider->viewState() == State::connected; }, 10s));
  // The button shows "Connected" once the tap has ended, a turn or more after the holder.
  EXPECT_TRUE(ProcessEventsUntil([&] { return controller->showConnected(); }));
  QImage frame = Frame();
  Save(frame, "connected_en_light");
  EXPECT_EQ(DiscColour(frame), kGreen);
  // The badge near the lower edge.
  auto* badge = button->findChild<QQuickItem*>(QStringLiteral("connectedBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_TRUE(badge->isVisible());

  Click(Centre());
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return rig->provider->viewState() == State::disconnecting; }, 5s));
  frame = Frame();
  Save(frame, "disconnecting_en_light");
  EXPECT_TRUE(Shaded(DiscColour(frame), kRed));
  ExpectTopDot(frame);
  EXPECT_FALSE(controller->showCancel());
  EXPECT_TRUE(controller->tapsBlocked());

  // Until the overlay has faded out it says only what it faded in with, and the badge stays
  // off: the driver's view of the window, sampled as the events come, with the fades running.
  SetFrozen(false);
  auto* overlay = button->findChild<QQuickItem*>(QStringLiteral("powerOverlay"));
  auto* title = button->findChild<QQuickItem*>(QStringLiteral("overlayTitle"));
  auto* icon = button->findChild<QQuickItem*>(QStringLiteral("overlayIcon"));
  ASSERT_TRUE(overlay && title && icon);
  std::set<std::string> titles;
  std::set<std::string> icons;
  bool fadingAtIdle = false;
  bool badgeBack = false;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        if (overlay->isVisible()) {
          titles.insert(title->property("text").toString().toStdString());
          icons.insert(icon->property("text").toString().toStdString());
        }
        badgeBack = badgeBack || badge->property("shown").toBool();
        if (rig->provider->viewState() != State::idle) return false;
        if (!fadingAtIdle && overlay->isVisible()) {
          fadingAtIdle = true;
          Save(view->grabWindow(), "disconnected_fading_en_light");
        }
        return !overlay->isVisible();
      },
      10s));
  EXPECT_TRUE(fadingAtIdle);
  EXPECT_EQ(titles, std::set<std::string>{"Disconnecting\u2026"});
  EXPECT_EQ(icons, std::set<std::string>{"\uF425"});
  EXPECT_FALSE(badgeBack);
  frame = Frame();
  EXPECT_EQ(DiscColour(frame), kBlue);
  EXPECT_EQ(rig->host->methods().count("start"), 1);
  EXPECT_TRUE(rig->Snacks().empty()) << rig->LastSnack().toStdString();
}

// A refusal that offers "Get Key", in Russian: the floating snack bar and its action.
TEST_F(PowerButtonWidgetTest, DenialWithGetKey) {
  ThemeController::instance().changeLanguage(QStringLiteral("ru"));
  rig->Allow(false, "plan_expired", "ignored");
  Show();
  Click(Centre());
  ASSERT_TRUE(ProcessEventsUntil([&] { return rig->snackBars->visible(); }));
  EXPECT_EQ(rig->snackBars->text(),
            QStringLiteral("Срок действия вашей подписки истёк. Продлите её, чтобы продолжить."));
  EXPECT_EQ(rig->snackBars->actionLabel(), QStringLiteral("Получить ключ"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller->tapInProgress(); }));
  const QImage frame = Frame();
  Save(frame, "denial_ru");
  EXPECT_EQ(DiscColour(frame), kBlue);
  EXPECT_FALSE(rig->host->methods().contains("start"));
}

// With the fades running: the first frame drawn once the tap has ended shows the "Connected"
// badge, fading in (a fade from opacity 0 would draw nothing in it), and the fade still takes
// its 220 ms to full opacity.
TEST_F(PowerButtonWidgetTest, TheConnectedBadgeShowsInTheFirstFrameOfItsFade) {
  rig->ScriptConnect(0ms);
  Show();
  SetFrozen(false);
  auto* badge = button->findChild<QQuickItem*>(QStringLiteral("connectedBadge"));
  ASSERT_NE(badge, nullptr);
  std::optional<std::chrono::steady_clock::time_point> shownAt;
  QObject::connect(controller, &PowerButtonController::displayChanged, [&] {
    if (controller->showConnected() && !shownAt) shownAt = std::chrono::steady_clock::now();
  });
  // The badge's opacity in each frame drawn since it was to be shown, and when.
  std::vector<std::pair<double, std::chrono::steady_clock::duration>> frames;
  QObject::connect(view.get(), &QQuickWindow::frameSwapped, [&] {
    if (shownAt) frames.emplace_back(badge->opacity(), std::chrono::steady_clock::now() - *shownAt);
  });
  Click(Centre());
  ASSERT_TRUE(ProcessEventsUntil([&] { return !frames.empty() && frames.back().first == 1; }, 10s));
  EXPECT_GT(frames.front().first, 0);
  EXPECT_LT(frames.front().first, 0.5);
  EXPECT_GE(frames.back().second, 200ms);
  SetFrozen(true);
}

// The process's CPU while the rings turn during a held start, beside the same window with the
// loop frozen; the rings are drawn at most once a frame, and not at all while nothing moves.
TEST_F(PowerButtonWidgetTest, CpuWhileTheRingsTurn) {
  // The channel's own limit on `start` unshrunk (85 s): the start is held through all three
  // windows.
  Remake(TimeScale{1});
  rig->ScriptConnect(12s);
  Show();
  Click(Centre());
  ASSERT_TRUE(ProcessEventsUntil([&] { return rig->host->methods().contains("start"); }));
  // The rings turn: the process's CPU over a few seconds, beside the same window frozen.
  auto* dots = button->findChild<PowerDotsItem*>(QStringLiteral("powerDots"));
  ASSERT_NE(dots, nullptr);
  const auto measure = [&](bool turning, bool rings = true) {
    SetFrozen(!turning);
    dots->setVisible(rings);
    Wait(200ms);
    int frames = 0;
    const QMetaObject::Connection counting =
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    const int paintsBefore = dots->paintCount();
    const auto cpuBefore = CpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    Wait(kCpuWindow);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = std::chrono::duration<double>(CpuTime() - cpuBefore).count();
    QObject::disconnect(counting);
    struct Figures {
      double cpuPercent;
      double framesPerSecond;
      double paintsPerSecond;
    };
    return Figures{100 * cpu / wall, frames / wall, (dots->paintCount() - paintsBefore) / wall};
  };
  const auto frozen = measure(false);
  const auto pulseOnly = measure(true, false);
  const auto turning = measure(true);
  std::printf(
      "CPU while the rings turn during a held start: %.1f %% of one core over %lld s "
      "(%.0f frames/s, rings drawn %.0f times/s); floor, the same window frozen: %.1f %% "
      "(%.0f frames/s, rings drawn %.0f times/s); the pulse alone, rings hidden: %.1f %% "
      "(%.0f frames/s)\n",
      turning.cpuPercent, static_cast<long long>(kCpuWindow.count()), turning.framesPerSecond,
      turning.paintsPerSecond, frozen.cpuPercent, frozen.framesPerSecond, frozen.paintsPerSecond,
      pulseOnly.cpuPercent, pulseOnly.framesPerSecond);
  EXPECT_EQ(rig->provider->viewState(), State::connecting);
  // The rings are drawn at most once a frame, and not at all while nothing moves.
  EXPECT_LE(turning.paintsPerSecond, turning.framesPerSecond + 1);
  EXPECT_EQ(frozen.paintsPerSecond, 0);
  SetFrozen(true);
  button->setProperty("phase", kPhase);
}

// The three size classes: the square, the disc and the rings follow the window.
TEST_F(PowerButtonWidgetTest, SizeClasses) {
  rig->ScriptConnect(kHeldStart);
  Show(kHarness, {360, 640});
  EXPECT_EQ(controller->squareSize(), 224);
  EXPECT_EQ(button->width(), 224);
  Click(Centre());
  ASSERT_TRUE(ProcessEventsUntil([&] { return rig->host->methods().contains("start"); }));
  QImage frame = Frame();
  Save(frame, "connecting_compact_360x640");
  ExpectTopDot(frame);
  view->resize(1000, 660);
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller->landscape(); }));
  EXPECT_EQ(controller->diameter(), 150);
  frame = Frame();
  Save(frame, "connecting_landscape_1000x660");
  ExpectTopDot(frame);
}

// The painted rings alone, at two phases: both rings whole, turned apart.
TEST_F(PowerButtonWidgetTest, RingsAloneAtTwoPhases) {
  Show(kRingsAlone, {300, 300});
  auto* dots = view->rootObject()->findChild<PowerDotsItem*>(QStringLiteral("dots"));
  ASSERT_NE(dots, nullptr);
  EXPECT_GT(dots->width(), 2 * 122 + 2 * 3.2);
  QImage phases[2];
  const double at[2] = {0.0, kPhase};
  const char* names[2] = {"rings_phase_0", "rings_phase_015"};
  for (int i = 0; i < 2; ++i) {
    dots->setProgress(at[i]);
    phases[i] = Frame();
    Save(phases[i], names[i]);
  }
  const QPoint centre(150, 150);
  // At 0.15 a dot sits straight above the centre, whole inside the item.
  const QColor top = phases[1].pixelColor(centre.x(), centre.y() - 122);
  EXPECT_GT(top.blue() - top.red(), 20) << top.name().toStdString();
  // At 0 the top falls between two dots.
  EXPECT_EQ(phases[0].pixel(centre.x(), centre.y() - 122), 0xFFFFFFFF);
  EXPECT_NE(phases[0], phases[1]);
}

// The first item of the window's visual tree with the name.
QQuickItem* FindItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = FindItem(child, name)) return found;
  }
  return nullptr;
}

// The button inside the real home screen as the start-up builds it, over the application's
// own holders on the fake backend's demo data and the scripted service (`start` held).
class PowerButtonInTheHome : public ::testing::Test {
 protected:
  PowerButtonInTheHome() {
    ThemeController::instance().changeLanguage(QStringLiteral("en"));
    ThemeController::instance().setThemeMode(ThemeController::ThemeMode::Light);
    tools::InstallDemo(backend);
    backend.SetReply("GET", "/generate_204", tools::FakeReply{204, ""});
    backend.SetReply("GET", "/trace", tools::FakeReply{200, "ip=192.0.2.9"});
    backend.SetReply("GET", "/ip", tools::FakeReply{200, "192.0.2.9"});
    identity.Answer(QStringLiteral("getWindowsDeviceId"),
                    channel::MethodResponse::Success(QStringLiteral("machine")));
    using R = testing::ScriptedVpnReply;
    vpnHost.script("isRunning", {R::ok(false)});
    vpnHost.script("stop", {R::ok()});
    vpnHost.script("logConnectionProbe", {R::ok()});
    vpnHost.script("start", {R::ok(nullptr, kHeldStart)});
  }
  ~PowerButtonInTheHome() override {
    view.reset();
    engine.reset();
    main.reset();
  }

  void Start() {
    const auto url = [this](const char* path) {
      return QUrl(QString::fromStdString(backend.BaseUrl()) + QString::fromUtf8(path));
    };
    engine = std::make_unique<QQmlEngine>();
    view = std::make_unique<QQuickView>(engine.get(), nullptr);
    view->resize(550, 932);
    AppHolders::Parts parts;
    parts.preferences = preferences;
    parts.auth = std::make_shared<AuthService>(
        secure, QUrl(QString::fromStdString(backend.BaseUrl())), online, kScale);
    parts.network = online;
    parts.scale = kScale;
    parts.adjustVpn = [url](VpnProvider::Parts& vpn) {
      vpn.internetCheck = std::make_unique<DirectInternetCheck>(
          DirectInternetCheck::Endpoints{url("/trace"), url("/ip"), url("/generate_204"),
                                         QStringLiteral("localhost")},
          [] { return QStringLiteral("Online"); });
      // The scripted host answers a fixed list of calls; the look is proven on the road.
      vpn.livenessPeriod = std::chrono::milliseconds::zero();
    };
    main = std::make_unique<AppMain>(AppHost{*engine, *view, messenger, gui->gui.folder.path(), {}},
                                     std::move(parts));
    view->show();
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          button = FindItem(view->contentItem(), QStringLiteral("powerButtonWidget"));
          return button != nullptr;
        },
        15s));
    controller = button->property("controller").value<PowerButtonController*>();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller->tapsBlocked(); }, 15s));
    button->setProperty("frozen", true);
    button->setProperty("phase", kPhase);
    Wait(600ms);
    centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  }

  QRgb DiscColour(const QImage& frame) const {
    return frame.pixel(centre.x() - int(controller->diameter() / 2) + 10, centre.y());
  }

  tools::FakeBackend backend;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure =
      std::make_shared<testing::MemorySecureStore>();
  std::shared_ptr<testing::FakeNetworkService> online =
      std::make_shared<testing::FakeNetworkService>(true);
  channel::ChannelMessenger messenger;
  channel::fake::ScriptedChannelHandler identity{messenger, QStringLiteral("device_identity")};
  testing::ScriptedVpnHost vpnHost{messenger};
  std::unique_ptr<AppMain> main;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickView> view;
  QQuickItem* button = nullptr;
  PowerButtonController* controller = nullptr;
  QPoint centre;
};

TEST_F(PowerButtonInTheHome, IdleAndConnecting) {
  Start();
  QImage frame = view->grabWindow();
  Save(frame, "home_idle_en_light");
  EXPECT_EQ(DiscColour(frame), kBlue);

  QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre);
  ASSERT_TRUE(ProcessEventsUntil([&] { return vpnHost.methods().contains("start"); }, 10s));
  Wait(300ms);
  frame = view->grabWindow();
  Save(frame, "home_connecting_en_light");
  EXPECT_TRUE(controller->showCancel());
  EXPECT_TRUE(Shaded(DiscColour(frame), kBlue));
  // The outer ring's top dot, beyond the square, is not covered by the block above it.
  const QColor top = frame.pixelColor(centre.x(), centre.y() - int(controller->outerRadius()));
  EXPECT_GT(top.blue() - top.red(), 20) << top.name().toStdString();
}

// A refusal in the real home offers "Get Key"; pressing it asks the backend for a temporary key
// session (nobody is signed in) through the start-up's own wiring.
TEST_F(PowerButtonInTheHome, ADenialsGetKeyAsksForATemporaryKey) {
  backend.SetReply("POST", "/api/device/access-status",
                   tools::FakeReply{200, R"({"can_start":false,"reason":"free_limit_reached"})"});
  Start();
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre);
  QQuickItem* action = nullptr;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        // The notice's own action: the home's premium button reads "Get Key" too.
        auto* notices = view->contentItem()->findChild<QQuickItem*>(QStringLiteral("snackBarHost"));
        if (notices == nullptr) return false;
        for (QQuickItem* item : notices->findChildren<QQuickItem*>()) {
          if (item->isVisible() && item->property("text").toString() == QStringLiteral("Get Key")) {
            action = item;
          }
        }
        return action != nullptr;
      },
      10s));
  Wait(400ms);
  Save(view->grabWindow(), "home_denial_en_light");
  QTest::mouseClick(
      view.get(), Qt::LeftButton, {},
      action->mapToScene(QPointF(action->width() / 2, action->height() / 2)).toPoint());
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return !backend.Requests("POST", "/api/device/temp-key-session").empty(); }, 10s));
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::PowerButtonProcess process;
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
