// The whole home as the start-up builds it, in a real window on a virtual X display of its own:
// the real holders over the fake backend's demo data and the host's real "v2ray" bridge with
// scripted service replies (start and stop held as long as told), the power button's loop
// frozen at a phase. Screenshots of the home connected, disconnecting, switching server, the
// smallest and the landscape window while connecting, the picker with a country open and the
// access-code dialog; real clicks through connect, disconnect, the picker and the premium
// button; the process's CPU while connected with the clock ticking and while the rings turn.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "app_window_test.h"
#include "gui_process.h"
#include "process_events.h"
#include "providers/vpn_tunnel_check.h"
#include "scripted_vpn_host.h"
#include "services/direct_internet_check.h"
#include "theme/theme_controller.h"
#include "tovi/app/build_settings.h"
#include "ui/connect/power_button_controller.h"
#include "ui/connect/premium_button_controller.h"
#include "utils/trust_bundle.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Find;
using testing::GuiProcess;
using testing::ProcessEventsUntil;
using testing::SceneRect;
using R = testing::ScriptedVpnReply;
using State = VpnViewState;

constexpr TimeScale kScale{0.1};
// The loop's phase in the screenshots: a dot of the outer ring straight above the centre.
constexpr double kPhase = 0.15;
constexpr QRgb kBlue = 0xFF1E88E5;
constexpr QRgb kGreen = 0xFF43A047;
constexpr QRgb kRed = 0xFFE53935;
// While the overlay's texts show (connecting, disconnecting) a 24 % black scrim lies on the disc.
constexpr QRgb kBlueUnderScrim = 0xFF1767AE;
constexpr QRgb kRedUnderScrim = 0xFFAE2B28;
// Each stop is held this long: the disconnecting and switching states stay on screen.
constexpr std::chrono::milliseconds kHeldStop{2500};
// A switch's fresh server list is held this long: past a screenshot's wait, inside the request's
// time limit (shrunk tenfold with the others, 1.5 s).
constexpr std::chrono::milliseconds kHeldList{900};
constexpr std::chrono::seconds kIdleWindow{30};
constexpr std::chrono::seconds kTurningWindow{4};
constexpr double kIdleGoalPercent = 1.0;
// About one frame per tick of the clock, with room for the odd other change (a usage refresh).
constexpr double kIdleFramesPerSecond = 1.5;

GuiProcess* gui = nullptr;

// The probe through the tunnel reaches outside hosts: here it passes.
class PassingTunnel : public VpnTunnelCheck {
 public:
  QCoro::Task<Result> checkWindowsTunnel(QString) override { co_return Result{true, {}}; }
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString) override { co_return true; }
};

// The process's CPU time (user and system, all threads).
std::chrono::microseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Load {
  double cpuPercent;
  double framesPerSecond;
  // Requests that reached the service side of the "v2ray" channel, and of them "trafficStats".
  double channelCallsPerSecond;
  double trafficReadsPerSecond;
};

void PrintIdle(const char* timings, const Load& idle) {
  std::printf(
      "CPU of the home connected with the clock ticking (%s): %.2f %% of one core over %lld s "
      "(%.2f frames/s, %.2f channel calls/s of which %.2f trafficStats/s); goal <= %.1f %%\n",
      timings, idle.cpuPercent, static_cast<long long>(kIdleWindow.count()), idle.framesPerSecond,
      idle.channelCallsPerSecond, idle.trafficReadsPerSecond, kIdleGoalPercent);
}

class HomeIntegrationTest : public testing::AppWindowTest {
 protected:
  HomeIntegrationTest() : AppWindowTest(*gui) {
    // The flags of the data folder beside the test, as beside the host.
    QFile::link(QCoreApplication::applicationDirPath() + "/data/assets",
                gui_.folder.filePath("assets"));
    vpnHost_.script("stop", {R::ok(nullptr, kHeldStop)});
    vpnHost_.script(
        "runHelper",
        {R::ok({{"ok", true}, {"exitCode", 0}, {"timedOut", false}, {"message", "ok"}})});
    vpnHost_.script("logConnectionProbe", {R::ok()});
    vpnHost_.script(
        "tunnelState",
        {R::ok({{"present", true}, {"up", true}, {"persistent", true}, {"serviceVersion", 2}})});
    vpnHost_.script("trafficStats", {R::ok({{"download_bytes", 100}, {"upload_bytes", 0}}),
                                     R::ok({{"download_bytes", 5100}, {"upload_bytes", 0}})});
    // The internet checks around a start ask the fake backend.
    backend_.SetReply("GET", "/generate_204", tools::FakeReply{204, ""});
    backend_.SetReply("GET", "/trace", tools::FakeReply{200, "ip=192.0.2.9"});
    backend_.SetReply("GET", "/ip", tools::FakeReply{200, "192.0.2.9"});
    adjustVpn_ = [base = QString::fromStdString(backend_.BaseUrl())](VpnProvider::Parts& vpn) {
      const auto url = [&base](const char* path) { return QUrl(base + QString::fromUtf8(path)); };
      vpn.internetCheck = std::make_unique<DirectInternetCheck>(
          DirectInternetCheck::Endpoints{url("/trace"), url("/ip"), url("/generate_204"),
                                         QStringLiteral("localhost")},
          [] { return QStringLiteral("Online"); });
      vpn.tunnelCheck = std::make_shared<PassingTunnel>();
    };
  }

  // In the language and theme, the start answering after `held`; the home shown once its
  // button takes taps.
  void Open(const char* language, bool dark, QSize size, std::chrono::milliseconds held = 0ms,
            TimeScale scale = kScale) {
    vpnHost_.script("start", {R::ok(nullptr, held)});
    Start(QByteArray("theme_mode=") + (dark ? "dark" : "light") + "\nlanguage_code=" + language +
              "\n",
          size, scale);
    // The process's theme outlives a test: set again.
    ThemeController::instance().changeLanguage(QString::fromLatin1(language));
    ThemeController::instance().setThemeMode(dark ? ThemeController::ThemeMode::Dark
                                                  : ThemeController::ThemeMode::Light);
    // After the launch check's (Start's own), the start sequence's: not yet running, then up.
    vpnHost_.script("isRunning", {R::ok(false), R::ok(true)});
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return (button_ = Find(view_->contentItem(), "powerButtonWidget")) != nullptr; },
        15s));
    controller_ = button_->property("controller").value<PowerButtonController*>();
    ASSERT_NE(controller_, nullptr);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->tapsBlocked(); }, 15s));
    button_->setProperty("frozen", true);
    button_->setProperty("phase", kPhase);
  }

  VpnProvider& Vpn() { return main_->holders().vpn(); }
  QQuickItem* Item(const char* name) { return Find(view_->contentItem(), name); }
  QPoint Centre() const { return SceneRect(button_).center().toPoint(); }
  void Tap() { QTest::mouseClick(view_.get(), Qt::LeftButton, {}, Centre()); }
  bool WaitState(State state, std::chrono::milliseconds limit = 15s) {
    return ProcessEventsUntil([&] { return Vpn().viewState() == state; }, limit);
  }

  // With the pointer out of the way, past the transitions.
  QImage Shot(const char* name) {
    QTest::mouseMove(view_.get(), QPoint(1, view_->height() - 2));
    ProcessEventsUntil([] { return false; }, 450ms);
    const QImage image = view_->grabWindow();
    GuiProcess::save(image, QStringLiteral("home_integration_") + QString::fromLatin1(name));
    return image;
  }

  // Inside the disc, left of its icon and overlay.
  QRgb Disc(const QImage& image) const {
    return image.pixel(Centre().x() - int(controller_->diameter() / 2) + 10, Centre().y());
  }
  // The outer ring's dot straight above the centre, beyond the square, drawn (not covered).
  void ExpectTopDot(const QImage& image) const {
    const int top = Centre().y() - int(controller_->outerRadius());
    EXPECT_LT(top, Centre().y() - controller_->squareSize() / 2);
    EXPECT_GE(top, 0);
    const QColor dot = image.pixelColor(Centre().x(), top);
    EXPECT_GT(dot.blue() - dot.red(), 20) << dot.name().toStdString();
  }
  // No two of the home column's widgets overlap, and each lies inside the window.
  void ExpectColumnFits() {
    QRectF previous;
    for (const char* name : {"connectionTimeWidget", "powerButtonWidget", "serverSelectorWidget",
                             "speedInfoWidget", "premiumButtonWidget"}) {
      QQuickItem* item = Item(name);
      if (!item) continue;  // the clock shows only while connected
      const QRectF rect = SceneRect(item);
      EXPECT_GE(rect.left(), 0) << name;
      EXPECT_LE(rect.right(), view_->width()) << name;
      if (!previous.isNull()) {
        EXPECT_FALSE(rect.intersects(previous)) << name;
      }
      previous = rect;
    }
  }

  // The process's CPU over the window, with the frames drawn and the channel's calls.
  Load Measure(std::chrono::seconds window) {
    const auto Count = [this](bool trafficOnly) {
      const std::vector<testing::SentVpnRequest> sent = vpnHost_.requests();
      return std::count_if(sent.begin(), sent.end(), [&](const testing::SentVpnRequest& request) {
        return !trafficOnly || request.method == "trafficStats";
      });
    };
    const auto callsBefore = Count(false);
    const auto readsBefore = Count(true);
    int frames = 0;
    const QMetaObject::Connection counting =
        QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    const auto cpuBefore = CpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    // Idle between events (a polling wait would spin).
    QEventLoop loop;
    QTimer::singleShot(window, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = std::chrono::duration<double>(CpuTime() - cpuBefore).count();
    QObject::disconnect(counting);
    return Load{100 * cpu / wall, frames / wall, (Count(false) - callsBefore) / wall,
                (Count(true) - readsBefore) / wall};
  }

  QObject* Sheet() {
    QQuickItem* card = Item("serverSelectorWidget");
    return card ? qvariant_cast<QObject*>(card->property("sheet")) : nullptr;
  }
  QQuickItem* Row(const QString& title) {
    QObject* sheet = Sheet();
    if (!sheet) return nullptr;
    auto* content = sheet->property("contentItem").value<QQuickItem*>();
    QQuickItem* list = content ? content->findChild<QQuickItem*>("pickerList") : nullptr;
    if (!list) return nullptr;
    for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems()) {
      if (row->objectName() == QLatin1String("pickerRow") && row->isVisible() &&
          row->property("title").toString() == title) {
        return row;
      }
    }
    return nullptr;
  }

  // From the server card: the country opened, its server chosen (a screenshot then), OK.
  void ChooseInPicker(const QString& country, const QString& server, const char* shot = nullptr,
                      const std::function<void()>& beforeOk = {}) {
    Click(Item("selectServerButton"));
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return Sheet() && Sheet()->property("opened").toBool(); }));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Row(country) != nullptr; }));
    Click(Row(country));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Row(server) != nullptr; }));
    Click(Row(server));
    if (shot) Shot(shot);
    auto* content = Sheet()->property("contentItem").value<QQuickItem*>();
    QQuickItem* ok = content->findChild<QQuickItem*>("pickerOkButton");
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->isEnabled());
    if (beforeOk) beforeOk();
    Click(ok);
  }

  // The backend's server list as it answers now, answered from here on after `delay`.
  void DelayServerList(std::chrono::milliseconds delay) {
    const QUrl url(QString::fromStdString(backend_.BaseUrl()) + "/api/vpn/servers");
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    ASSERT_TRUE(ProcessEventsUntil([&] { return reply->isFinished(); }, 10s));
    ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    tools::FakeReply delayed{200, reply->readAll().toStdString()};
    delayed.delay = delay;
    backend_.SetReply("GET", "/api/vpn/servers", delayed);
  }

  QQuickItem* button_ = nullptr;
  PowerButtonController* controller_ = nullptr;
};

// Signed in: a tap connects; the clock, speeds and flag in English light and Persian dark; the
// home's CPU while connected; a tap disconnects, the stop held.
TEST_F(HomeIntegrationTest, ConnectAndDisconnectSignedIn) {
  SignIn();
  Open("en", false, QSize(550, 932));
  Tap();
  ASSERT_TRUE(WaitState(State::connected)) << Vpn().errorText().toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item("connectionTimeValue") != nullptr; }));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Item("connectionTimeValue")->property("text").toString() >= "00:02"; }));
  QImage image = Shot("connected_en_light");
  EXPECT_EQ(Disc(image), kGreen);
  EXPECT_TRUE(controller_->showConnected());
  EXPECT_EQ(Item("premiumLabel")->property("text").toString(), "My Subscription");
  EXPECT_TRUE(Item("serverCardFlag")->isVisible());
  ExpectColumnFits();

  // The whole home idle while connected: only the clock changes, once a second.
  const Load idle = Measure(kIdleWindow);
  PrintIdle("waits shrunk tenfold", idle);
  // The figure is reported: the waits shrunk tenfold poll the traffic ten times as often as the
  // application does (the figure against the goal is the next test's). Frames stay at the
  // clock's one a second.
  EXPECT_LE(idle.framesPerSecond, kIdleFramesPerSecond);

  ThemeController::instance().changeLanguage(QStringLiteral("fa"));
  ThemeController::instance().setThemeMode(ThemeController::ThemeMode::Dark);
  image = Shot("connected_fa_dark");
  const QString time = Item("connectionTimeValue")->property("text").toString();
  for (const QChar c : time) EXPECT_TRUE(c.unicode() < 0x80) << time.toStdString();
  for (const char* name : {"speedText", "totalText"}) {
    const QString text = Item(name)->property("text").toString();
    for (const QChar c : text) EXPECT_TRUE(c.unicode() < 0x80 || c.isSpace()) << name;
  }
  EXPECT_EQ(Disc(image), kGreen);

  Tap();
  ASSERT_TRUE(WaitState(State::disconnecting, 5s));
  image = Shot("disconnecting_fa_dark");
  EXPECT_EQ(Disc(image), kRedUnderScrim);
  ExpectTopDot(image);
  // Once stopped the service reports the core down.
  vpnHost_.script("isRunning", {R::ok(false)});
  ASSERT_TRUE(WaitState(State::idle))
      << VpnProvider::viewStateName(Vpn().viewState()).toStdString();
  image = Shot("idle_after_en_light");
  EXPECT_EQ(Disc(image), kBlue);
}

// The home connected at the application's own timings (only the connection is quick here): its
// CPU with the clock ticking and the holders polling as often as they do in use.
TEST_F(HomeIntegrationTest, IdleConnectedAtTheApplicationsOwnTimings) {
  SignIn();
  Open("en", false, QSize(550, 932), 0ms, TimeScale{});
  Tap();
  ASSERT_TRUE(WaitState(State::connected, 30s)) << Vpn().errorText().toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item("connectionTimeValue") != nullptr; }));
  // Past the connection's own follow-ups (the first traffic reads, the usage refresh).
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Item("connectionTimeValue")->property("text").toString() >= "00:03"; }, 10s));
  const Load idle = Measure(kIdleWindow);
  PrintIdle("the application's own timings", idle);
  // The figure is printed beside its goal (a busy machine moves it); the frames are the clock's.
  EXPECT_LE(idle.framesPerSecond, kIdleFramesPerSecond);
  EXPECT_GE(idle.framesPerSecond, 0.5);
  EXPECT_EQ(Vpn().viewState(), State::connected);
}

// The start held: the rings in the smallest window and in landscape, intact, nothing clipped
// or overlapping; the process's CPU while they turn.
TEST_F(HomeIntegrationTest, ConnectingInTheSmallestAndTheLandscapeWindow) {
  Open("en", false, QSize(360, 640), 15s);
  Tap();
  ASSERT_TRUE(ProcessEventsUntil([&] { return vpnHost_.methods().contains("start"); }, 10s))
      << vpnHost_.methods().join(',').toStdString() << " / "
      << main_->holders().snackBars().text().toStdString();
  QImage image = Shot("connecting_360x640");
  EXPECT_EQ(Disc(image), kBlueUnderScrim);
  EXPECT_TRUE(controller_->showCancel());
  ExpectTopDot(image);
  ExpectColumnFits();

  view_->resize(1000, 660);
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->landscape(); }));
  image = Shot("connecting_1000x660");
  ExpectTopDot(image);
  ExpectColumnFits();

  button_->setProperty("frozen", false);
  const Load turning = Measure(kTurningWindow);
  button_->setProperty("frozen", true);
  std::printf(
      "CPU of the home while the rings turn during a held start: %.1f %% of one core over "
      "%lld s (%.0f frames/s); reported, no goal\n",
      turning.cpuPercent, static_cast<long long>(kTurningWindow.count()), turning.framesPerSecond);
  EXPECT_EQ(Vpn().viewState(), State::connecting);
}

// The picker from the home's server card in Arabic, dark: a country opened, its fastest
// chosen, OK: the service's start carries that server; download right of upload; another
// server chosen while connected switches.
TEST_F(HomeIntegrationTest, ThePickerFromTheHomeConnectsToTheChosenCountry) {
  SignIn();
  Open("ar", true, QSize(550, 932));
  // With the sheet open the theme changes to light and back: the chosen rows follow at once.
  const auto themeChange = [&] {
    for (const auto mode : {ThemeController::ThemeMode::Light, ThemeController::ThemeMode::Dark}) {
      ThemeController::instance().setThemeMode(mode);
      const bool dark = mode == ThemeController::ThemeMode::Dark;
      const QImage image =
          Shot(dark ? "picker_theme_back_ar_dark" : "picker_theme_changed_ar_light");
      for (const char* title : {"Finland", "Helsinki"}) {
        QQuickItem* row = Row(QString::fromLatin1(title));
        ASSERT_NE(row, nullptr) << title;
        const QColor card =
            image.pixelColor(row->mapToScene(QPointF(row->width() / 2 - 40, 8)).toPoint());
        if (dark) {
          EXPECT_LT(card.lightness(), 80) << title << " " << card.name().toStdString();
        } else {
          EXPECT_GT(card.lightness(), 200) << title << " " << card.name().toStdString();
        }
      }
    }
  };
  ChooseInPicker(QStringLiteral("Finland"), QStringLiteral("Helsinki"),
                 "picker_country_open_ar_dark", themeChange);
  ASSERT_TRUE(WaitState(State::connected))
      << Vpn().errorText().toStdString() << " / " << vpnHost_.methods().join(',').toStdString()
      << " / " << main_->holders().snackBars().text().toStdString();
  EXPECT_EQ(Vpn().selectedCountry(), "Finland");
  bool sent = false;
  for (const testing::SentVpnRequest& request : vpnHost_.requests()) {
    if (request.method == "start") sent = request.args.dump().find("8445") != std::string::npos;
  }
  EXPECT_TRUE(sent);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item("downloadCard") != nullptr; }));
  const QImage image = Shot("connected_ar_dark");
  EXPECT_GT(SceneRect(Item("downloadCard")).center().x(),
            SceneRect(Item("uploadCard")).center().x());
  // The pixels agree: the download badge's blue right of the middle.
  QQuickItem* badge = Item("downloadCard")->findChild<QQuickItem*>("badge");
  const QColor blue = image.pixelColor(SceneRect(badge).center().toPoint() +
                                       QPoint(-int(badge->width() / 2) + 3, 0));
  EXPECT_GT(blue.blue(), blue.red() + 60) << blue.name().toStdString();
  EXPECT_GT(SceneRect(badge).left(), image.width() / 2);

  // A server change while connected: first the fresh list (held here), "Switching server…"
  // on the blue disc; then the old tunnel's stop (held), "Disconnecting…" on the red one.
  ChooseInPicker(QStringLiteral("Germany"), QStringLiteral("Frankfurt"), nullptr,
                 [&] { DelayServerList(kHeldList); });
  ASSERT_TRUE(ProcessEventsUntil([&] { return Vpn().switchingServer(); }, 5s));
  QImage switching = Shot("switching_ar_dark");
  EXPECT_TRUE(Vpn().switchingServer());
  EXPECT_EQ(Vpn().viewState(), State::connected);
  EXPECT_EQ(controller_->overlayTitle(), QStringLiteral("Switching server\u2026"));
  EXPECT_EQ(controller_->overlayHint(),
            QStringLiteral("Please wait while we prepare the new server."));
  EXPECT_EQ(Disc(switching), kBlueUnderScrim);
  ASSERT_TRUE(WaitState(State::disconnecting, 10s));
  switching = Shot("switching_stop_ar_dark");
  EXPECT_EQ(controller_->overlayTitle(), QStringLiteral("Disconnecting\u2026"));
  EXPECT_EQ(Disc(switching), kRedUnderScrim);
}

// Signed out after an earlier launch: the home's code prompt opens the dialog; "Later", then the
// premium button's "Get Key" asks the fake backend for a temporary key session.
TEST_F(HomeIntegrationTest, TheCodePromptAndThePremiumButtonsGetKeySignedOut) {
  preferences_->setValue(QStringLiteral("has_launched_before"), true);
  Open("en", false, QSize(550, 932));
  QObject* page = Find(view_->contentItem(), "homePage", true);
  ASSERT_NE(page, nullptr);
  QObject* dialog = page->findChild<QObject*>("codeLoginDialog");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(ProcessEventsUntil([&] { return dialog->property("opened").toBool(); }));
  Shot("code_dialog_en_light");
  Click(Item("laterButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog->property("visible").toBool(); }));

  QQuickItem* premium = Item("premiumButton");
  ASSERT_NE(premium, nullptr);
  EXPECT_EQ(Item("premiumLabel")->property("text").toString(), "Get Key");
  // The tap goes through the application's own request (its backend, here the fake one).
  auto* controller =
      qvariant_cast<PremiumButtonController*>(Item("premiumButtonWidget")->property("controller"));
  ASSERT_NE(controller, nullptr);
  ASSERT_NE(controller->accessGate(), nullptr);
  ASSERT_TRUE(controller->accessGate()->offersTemporaryKeyAccess());
  Click(premium);
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return !backend_.Requests("POST", "/api/device/temp-key-session").empty(); }, 10s));
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::testing::GuiProcess process(1100, 1000, "app_home_integration_gui_test");
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
