// The connection status cards, the premium button and the access-code dialog in a real window on
// a virtual X display of their own, over the real holders: the connection holder connected
// through the host's real "v2ray" bridge with scripted service replies, the session, usage and
// backend-data holders against the fake backend. Screenshots go to the build tree; a few pixel
// checks keep them honest; clicks go through the window. The idle cost of a connected window
// whose clock ticks is measured and printed beside its goal.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "api_test_helpers.h"
#include "contrast_check.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "gui_process.h"
#include "light_color_scheme.h"
#include "link_recorder.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/key_status_provider.h"
#include "providers/vpn_provider.h"
#include "scripted_identity_channel.h"
#include "scripted_start.h"
#include "scripted_vpn_host.h"
#include "signed_in_backend.h"
#include "test_clock.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "tovi/app/build_settings.h"
#include "tovi/channel/channel_messenger.h"
#include "ui/connect/premium_button_controller.h"
#include "ui/connect/speed_info_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/trust_bundle.h"
#include "virtual_display.h"
#include "vpn_test_parts.h"

Q_IMPORT_QML_PLUGIN(Tovi_AppPlugin)

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::ScriptedVpnHost;
using tools::FakeReply;

constexpr TimeScale kFast{0.05};
constexpr char kUsagePath[] = "/api/device/usage";
constexpr char kLoginPath[] = "/api/login_by_code";
// The idle goal: a connected window whose clock ticks once a second.
constexpr double kIdleCpuGoalPercent = 1.0;
constexpr std::chrono::seconds kIdleMeasure{30};
constexpr std::chrono::seconds kIdleFloorMeasure{10};

// The home column's blocks as the home screen stacks them, with room where the power button and
// the server card go; mirrored for Arabic and Persian as the application's root mirrors.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Rectangle {
    id: root
    color: appTheme.theme.background
    LayoutMirroring.enabled: themeController.locale === "ar" || themeController.locale === "fa"
    LayoutMirroring.childrenInherit: true
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.surface
    Material.foreground: appTheme.theme.onBackground

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        ConnectionTimeWidget { objectName: "time"; width: parent.width }
        Item { width: parent.width; height: 150 }
        SpeedInfoWidget { objectName: "speeds"; width: parent.width; height: implicitHeight }
        PremiumButtonWidget { objectName: "premium"; width: parent.width; height: implicitHeight }
    }

    CodeLoginDialog { objectName: "dialog" }
}
)";

// The process's display and application, and the scene's file in its private folder.
struct StatusGuiProcess : testing::GuiProcess {
  StatusGuiProcess() : GuiProcess(800, 900, "app_status_cards_gui_test") {
    TrustBundle::install(QString::fromUtf8(build::kTrustBundlePath));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFile scene(folder.filePath("StatusScene.qml"));
    if (scene.open(QIODevice::WriteOnly)) scene.write(kScene);
  }
};

StatusGuiProcess* gui = nullptr;

void Save(const QImage& image, const char* name) {
  testing::GuiProcess::save(image, QString::fromLatin1(name));
}

// Runs the event loop for a while without spinning.
void Idle(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  loop.exec();
}

std::shared_ptr<VpnServer> Server() {
  return testing::StartServer(1, QStringLiteral("Frankfurt"), 42);
}

class OneServer : public VpnServerSource {
 public:
  QCoro::Task<Servers> getServers() override {
    Servers servers{Server()};
    co_return servers;
  }
  QCoro::Task<std::shared_ptr<VpnServer>> _refreshServerForConnection(
      std::shared_ptr<VpnServer> server) override {
    co_return server;
  }
};

// The tunnel probe passes: the probe itself is tested on its own.
class PassingTunnel : public VpnTunnelCheck {
 public:
  QCoro::Task<Result> checkWindowsTunnel(QString) override { co_return Result{true, {}}; }
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString) override { co_return true; }
};

// The process's CPU time so far.
std::chrono::microseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::microseconds>(micros(usage.ru_utime) +
                                                               micros(usage.ru_stime));
}

// The CPU time of the display server that this process started; none when it cannot be found.
std::optional<std::chrono::microseconds> XvfbCpuTime() {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    entry.toInt(&number);
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1) != "Xvfb") {
      continue;
    }
    // The fields after the command: state, ppid, ..., utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13 || fields[1].toLongLong() != getpid()) continue;
    const long long ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return std::chrono::microseconds(ticks * 1000000LL / sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

// The share of one core that this process and its display server used while the event loop ran
// for the given time, and the frames the window drew meanwhile.
struct IdleCost {
  double percent = 0;
  std::optional<double> serverPercent;
  double seconds = 0;
  int frames = 0;
};

IdleCost MeasureIdle(QQuickWindow& window, std::chrono::seconds time) {
  int frames = 0;
  const QMetaObject::Connection counting =
      QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { ++frames; });
  const auto serverBefore = XvfbCpuTime();
  const auto before = CpuTime();
  const auto start = std::chrono::steady_clock::now();
  Idle(time);
  IdleCost cost;
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.percent = 100.0 * std::chrono::duration<double>(CpuTime() - before).count() / cost.seconds;
  if (const auto serverAfter = XvfbCpuTime(); serverBefore && serverAfter) {
    cost.serverPercent =
        100.0 * std::chrono::duration<double>(*serverAfter - *serverBefore).count() / cost.seconds;
  }
  cost.frames = frames;
  QObject::disconnect(counting);
  return cost;
}

bool Ascii(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() > 0x7F) return false;
  }
  return true;
}

class StatusCardsGuiTest : public ::testing::Test {
 protected:
  StatusCardsGuiTest() {
    tools::InstallDemo(backend_);
    testing::ServeDirectCheckOnline(backend_);
    testing::RegisterDevice(*preferences_, *secure_);
  }
  ~StatusCardsGuiTest() override {
    view_.reset();
    engine_.reset();
  }

  void MakeHolders(std::shared_ptr<const Clock> clock) {
    const auto url = [this](const char* path) { return QUrl(testing::Url(backend_, path)); };
    DeviceIdentityService identity(preferences_, identity_.channel, kFast);
    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kFast);
    parts.scale = kFast;
    parts.preferences = preferences_;
    parts.apiService = session_.Api();
    parts.clock = clock;
    parts.internetCheck = std::make_unique<DirectInternetCheck>(
        DirectInternetCheck::Endpoints{url("/trace"), url("/ip"), url("/generate_204"),
                                       QStringLiteral("localhost")},
        [] { return QStringLiteral("Online"); });
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.secureStore = secure_;
    parts.serverList = std::make_shared<OneServer>();
    parts.tunnelCheck = std::make_shared<PassingTunnel>();
    parts.deviceUid = [identity]() mutable -> QCoro::Task<QString> {
      const DeviceIdentityResult device = co_await identity.getOrCreateDeviceUid();
      co_return device.deviceUid;
    };
    parts.deviceBootstrap = std::make_shared<DeviceBootstrapService>(
        preferences_, secure_, identity, session_.Api(), kFast);
    parts.errorReporter = std::make_shared<ClientErrorReporter>(
        identity, secure_,
        [this] { return std::make_unique<ApiService>(session_.auth, session_.online); }, clock);
    parts.appRules = [] { return VpnConnectionStart::AppRules{QStringLiteral("allow"), {}}; };
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));
    usage_ = std::make_unique<DeviceUsageProvider>(identity, session_.Api(), clock, kFast);
    vpn_->setDeviceUsageProvider(usage_.get());
  }

  void Show(QSize size) {
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine_->rootContext();
    context->setContextProperty(QStringLiteral("themeController"), &theme_);
    context->setContextProperty(QStringLiteral("appTheme"), &animated_);
    context->setContextProperty(QStringLiteral("authProvider"), &auth_);
    context->setContextProperty(QStringLiteral("vpnProvider"), vpn_.get());
    context->setContextProperty(QStringLiteral("apiProvider"), &api_);
    context->setContextProperty(QStringLiteral("deviceUsageProvider"), usage_.get());
    context->setContextProperty(QStringLiteral("keyStatusProvider"), &keyStatus_);
    context->setContextProperty(QStringLiteral("snackBars"), &snackBars_);
    context->setContextProperty(QStringLiteral("navigation"), &navigation_);
    view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(gui->folder.filePath("StatusScene.qml")));
    ASSERT_NE(view_->rootObject(), nullptr) << view_->errors().value(0).toString().toStdString();
    view_->show();
    ASSERT_TRUE(testing::WaitUntil([&] { return view_->isExposed(); }));
    // The premium button's temporary key request asks the fake backend.
    auto* button = qvariant_cast<PremiumButtonController*>(premium()->property("controller"));
    ASSERT_NE(button, nullptr);
    button->setMakeApiService(
        [this] { return std::make_unique<ApiService>(session_.auth, session_.online, kFast); });
  }

  QQuickItem* Item(const char* name) const {
    return view_->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  QObject* Object(const char* name) const {
    return view_->rootObject()->findChild<QObject*>(QString::fromLatin1(name));
  }
  QQuickItem* premium() const { return Item("premium"); }
  QPoint Centre(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void Click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, Centre(item));
  }

  // Through the real start: the service's replies for one start sequence that reaches running.
  void Connect() {
    testing::ScriptRunningStart(host_);
    backend_.SetReply("POST", kUsagePath,
                      FakeReply{200, R"({"download_bytes":1000,"upload_bytes":500})"});
    Await(vpn_->startVpn(auth_.user(), Server(), true));
    ASSERT_EQ(vpn_->viewState(), VpnViewState::connected) << vpn_->errorText().toStdString();
    ASSERT_TRUE(testing::WaitUntil([&] { return usage_->sessionActive(); }));
  }

  // Themes and language; the theme's change animates for 200 ms.
  void Look(bool dark, const char* language) {
    if (theme_.dark() != dark) theme_.toggleTheme();
    theme_.changeLanguage(QString::fromLatin1(language));
    Idle(400ms);
  }

  // With the pointer out of the way: no hover highlight.
  QImage Grab() {
    QTest::mouseMove(view_.get(), QPoint(1, view_->height() - 2));
    Idle(150ms);
    return view_->grabWindow();
  }
  // Typed key by key into the item with the focus.
  void Type(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(view_.get(), *c);
  }

  testing::SignedInBackend session_{kFast};
  tools::FakeBackend& backend_ = session_.backend;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  channel::ChannelMessenger messenger_;
  ScriptedVpnHost host_{messenger_};
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
  AnimatedTheme animated_{theme_};
  AuthProvider auth_{preferences_, std::make_shared<testing::MemorySecureStore>(),
                     identity_.channel, QUrl(QString::fromStdString(backend_.BaseUrl())),
                     session_.online};
  ApiProvider api_{[this] { return session_.Api(); }};
  KeyStatusProvider keyStatus_;
  SnackBarService snackBars_{kFast};
  NavigationModel navigation_;
  testing::LinkRecorder urls_;
  std::unique_ptr<VpnProvider> vpn_;
  std::unique_ptr<DeviceUsageProvider> usage_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickView> view_;
};

// The colour at a badge's edge, inside it and beside its icon.
QColor BadgeColour(const QImage& image, QQuickItem* badge) {
  const QPointF edge = badge->mapToScene(QPointF(3, badge->height() / 2));
  return image.pixelColor(edge.toPoint());
}

TEST_F(StatusCardsGuiTest, ConnectedWithClockAndSpeedsInEnglishPersianAndArabic) {
  auto clock = std::make_shared<testing::TestClock>();
  MakeHolders(clock);
  ASSERT_EQ(Await(auth_.loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  Show(QSize(420, 480));
  Look(false, "en");
  Connect();
  // 20 s later the totals have grown: 1,073,950 and 51,200 bytes per second.
  clock->advance(20s);
  backend_.SetReply("POST", kUsagePath,
                    FakeReply{200, R"({"download_bytes":21480000,"upload_bytes":1024500})"});
  Await(usage_->loadUsage());
  clock->advance(734s);
  ASSERT_TRUE(testing::WaitUntil([&] { return vpn_->connectionTime() == "12:34"; }, 3s));
  Idle(200ms);

  auto* speeds = qvariant_cast<SpeedInfoController*>(Item("speeds")->property("controller"));
  ASSERT_NE(speeds, nullptr);
  EXPECT_EQ(speeds->download()["speedText"].toString(), "1.02 MB/s");
  EXPECT_EQ(speeds->upload()["speedText"].toString(), "50.00 KB/s");
  EXPECT_EQ(speeds->download()["totalText"].toString(), "20.48 MB");
  EXPECT_EQ(Item("connectionTimeValue")->property("text").toString(), "12:34");
  EXPECT_EQ(Item("premiumLabel")->property("text").toString(), "My Subscription");

  struct Case {
    bool dark;
    const char* language;
    std::chrono::seconds more;
    const char* time;
    bool rightToLeft;
    const char* screenshot;
  };
  for (const Case& c : {Case{false, "en", 0s, "12:34", false, "status_connected_en_light"},
                        Case{true, "fa", 2971s, "01:02:05", true, "status_connected_fa_dark"},
                        Case{false, "ar", 0s, "01:02:05", true, "status_connected_ar_light"}}) {
    SCOPED_TRACE(c.screenshot);
    Look(c.dark, c.language);
    clock->advance(c.more);
    ASSERT_TRUE(testing::WaitUntil([&] { return vpn_->connectionTime() == c.time; }, 3s));
    Idle(200ms);
    const QImage image = Grab();
    Save(image, c.screenshot);

    // ASCII digits in every language.
    const QString time = Item("connectionTimeValue")->property("text").toString();
    EXPECT_EQ(time, c.time);
    for (const QString& text :
         {time, speeds->download()["speedText"].toString(),
          speeds->download()["totalText"].toString(), speeds->upload()["speedText"].toString(),
          speeds->upload()["totalText"].toString()}) {
      EXPECT_TRUE(Ascii(text)) << text.toStdString();
    }
    // Download first in the reading order: right of upload from right to left.
    QQuickItem* download = Item("downloadCard");
    QQuickItem* upload = Item("uploadCard");
    const qreal downloadX = download->mapToScene(QPointF(0, 0)).x();
    const qreal uploadX = upload->mapToScene(QPointF(0, 0)).x();
    EXPECT_EQ(downloadX > uploadX, c.rightToLeft);
    // And the pixels say so: the blue badge on that side, the orange one on the other.
    QQuickItem* downloadBadge = download->findChild<QQuickItem*>(QStringLiteral("badge"));
    QQuickItem* uploadBadge = upload->findChild<QQuickItem*>(QStringLiteral("badge"));
    const QColor blue = BadgeColour(image, downloadBadge);
    const QColor orange = BadgeColour(image, uploadBadge);
    EXPECT_GT(blue.blue(), blue.red() + 60) << blue.name().toStdString();
    EXPECT_GT(orange.red(), orange.blue() + 60) << orange.name().toStdString();
    const int middle = image.width() / 2;
    EXPECT_EQ(downloadBadge->mapToScene(QPointF(0, 0)).x() > middle, c.rightToLeft);
    EXPECT_EQ(uploadBadge->mapToScene(QPointF(0, 0)).x() > middle, !c.rightToLeft);
    // The card's own background.
    const QPointF inside = download->mapToScene(QPointF(download->width() / 2, 6));
    EXPECT_EQ(image.pixelColor(inside.toPoint()).name(), c.dark ? "#2a2d33" : "#ffffff");
  }
}

TEST_F(StatusCardsGuiTest, PremiumButtonInBothLooksAndItsTap) {
  MakeHolders(Clock::system());
  Show(QSize(420, 480));
  struct Case {
    bool dark;
    bool signIn;
    const char* label;
    const char* screenshot;
  };
  for (const Case& c : {Case{false, false, "Get Key", "premium_get_key_light"},
                        Case{true, false, "Get Key", "premium_get_key_dark"},
                        Case{true, true, "My Subscription", "premium_my_subscription_dark"},
                        Case{false, true, "My Subscription", "premium_my_subscription_light"}}) {
    SCOPED_TRACE(c.screenshot);
    if (c.signIn && !auth_.isAuthenticated()) {
      ASSERT_EQ(Await(auth_.loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
    }
    Look(c.dark, "en");
    const QImage image = Grab();
    QQuickItem* button = premium();
    const QRect place = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()))
                            .toAlignedRect()
                            .adjusted(-8, -8, 8, 8);
    Save(image.copy(place), c.screenshot);
    EXPECT_EQ(Item("premiumLabel")->property("text").toString(), c.label);
    // Near the start edge, clear of the icon and the text: the gradient's first colour.
    const QColor start =
        image.pixelColor(button->mapToScene(QPointF(12, button->height() / 2)).toPoint());
    if (c.dark) {
      EXPECT_LT(std::max({start.red(), start.green(), start.blue()}), 80)
          << start.name().toStdString();
    } else {
      EXPECT_GT(start.red(), start.green() + 80) << start.name().toStdString();
    }
  }
  // Signed in, the tap opens the messenger link.
  Click(Item("premiumButton"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !urls_.links.empty(); }));
  EXPECT_EQ(urls_.links.front(), QUrl(QStringLiteral("https://t.me/tovi_connect_demo")));
}

QQuickItem* DialogPart(QObject* dialog, const char* name) {
  return dialog->findChild<QQuickItem*>(QString::fromLatin1(name));
}

TEST_F(StatusCardsGuiTest, DialogEmptySubmitInEnglish) {
  MakeHolders(Clock::system());
  Show(QSize(420, 480));
  Look(false, "en");
  QObject* dialog = Object("dialog");
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(dialog, "open");
  ASSERT_TRUE(testing::WaitUntil([&] { return dialog->property("opened").toBool(); }));
  QQuickItem* content = qvariant_cast<QQuickItem*>(dialog->property("contentItem"));
  EXPECT_EQ(qvariant_cast<QQuickItem*>(dialog->property("contentItem"))->width(), 320);
  (void)content;

  // Enter in the field and a click outside do nothing.
  Click(DialogPart(dialog, "codeField"));
  QTest::keyClick(view_.get(), Qt::Key_Return);
  QTest::keyClick(view_.get(), Qt::Key_Enter);
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
  Idle(300ms);
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_FALSE(DialogPart(dialog, "errorText")->isVisible());

  Click(DialogPart(dialog, "okButton"));
  ASSERT_TRUE(testing::WaitUntil([&] { return DialogPart(dialog, "errorText")->isVisible(); }));
  EXPECT_EQ(DialogPart(dialog, "errorText")->property("text").toString(), "Please enter your code");
  EXPECT_TRUE(backend_.Requests("POST", kLoginPath).empty());
  Idle(300ms);
  Save(Grab(), "code_dialog_empty_submit_en");
  // Get Key, Later, OK from left to right.
  const auto x = [&](const char* name) {
    return DialogPart(dialog, name)->mapToScene(QPointF(0, 0)).x();
  };
  EXPECT_LT(x("getKeyButton"), x("laterButton"));
  EXPECT_LT(x("laterButton"), x("okButton"));
}

TEST_F(StatusCardsGuiTest, DialogSubmittingInPersianDark) {
  MakeHolders(Clock::system());
  Show(QSize(420, 480));
  Look(true, "fa");
  backend_.SetHandler("POST", kLoginPath, [](const tools::RecordedRequest&) {
    return FakeReply{401, R"({"message":"The access code is incorrect or expired."})",
                     "application/json", 1500ms};
  });
  QObject* dialog = Object("dialog");
  QSignalSpy finished(dialog, SIGNAL(finished(bool)));
  QMetaObject::invokeMethod(dialog, "open");
  ASSERT_TRUE(testing::WaitUntil([&] { return dialog->property("opened").toBool(); }));
  Click(DialogPart(dialog, "codeField"));
  Type("  ABC123 ");
  Click(DialogPart(dialog, "okButton"));
  ASSERT_TRUE(testing::WaitUntil([&] { return DialogPart(dialog, "submitSpinner")->isVisible(); }));
  Idle(400ms);
  Save(Grab(), "code_dialog_submitting_fa_dark");
  for (const char* button : {"getKeyButton", "laterButton", "okButton"}) {
    EXPECT_FALSE(DialogPart(dialog, button)->isEnabled()) << button;
  }
  // Mirrored: OK, Later, Get Key from left to right.
  const auto x = [&](const char* name) {
    return DialogPart(dialog, name)->mapToScene(QPointF(0, 0)).x();
  };
  EXPECT_LT(x("okButton"), x("laterButton"));
  EXPECT_LT(x("laterButton"), x("getKeyButton"));
  // The refusal comes back under the field; the text stays; the dialog stays open.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return DialogPart(dialog, "errorText")->isVisible(); }, 10s));
  EXPECT_EQ(DialogPart(dialog, "errorText")->property("text").toString(),
            "The access code is incorrect or expired.");
  EXPECT_EQ(DialogPart(dialog, "codeField")->property("text").toString(), "  ABC123 ");
  const auto requests = backend_.Requests("POST", kLoginPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).value("code", std::string()), "ABC123");
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(finished.count(), 0);
  Idle(300ms);
  Save(Grab(), "code_dialog_refused_fa_dark");

  // A code the backend accepts: the dialog closes with true.
  backend_.ClearRoutes();
  tools::InstallDemo(backend_);
  Click(DialogPart(dialog, "codeField"));
  QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
  Type("DEMO-1111");
  Click(DialogPart(dialog, "okButton"));
  ASSERT_TRUE(testing::WaitUntil([&] { return finished.count() == 1; }, 10s));
  EXPECT_TRUE(finished[0][0].toBool());
  ASSERT_TRUE(testing::WaitUntil([&] { return !dialog->property("visible").toBool(); }));
  EXPECT_TRUE(auth_.isAuthenticated());
}

// The dialog in Russian (its OK is the English one) with Get Key at work, in both themes: every
// text and button of the dialog reads at its needed contrast, measured on the rendered pixels.
TEST_F(StatusCardsGuiTest, DialogGetKeyBusyInRussianAndEveryTextReads) {
  MakeHolders(Clock::system());
  Show(QSize(420, 480));
  backend_.SetHandler("POST", "/api/device/temp-key-session", [](const tools::RecordedRequest&) {
    return FakeReply{500, "{}", "application/json", 4000ms};
  });
  // Whichever step Get Key is at, it takes its time: the link too.
  backend_.SetReply(
      "GET", "/api/settings/telegram-url",
      FakeReply{200, R"({"url":"https://t.me/tovi_test"})", "application/json", 4000ms});
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Look(dark, "ru");
    QObject* dialog = Object("dialog");
    ASSERT_NE(dialog, nullptr);
    QMetaObject::invokeMethod(dialog, "open");
    ASSERT_TRUE(testing::WaitUntil([&] { return dialog->property("opened").toBool(); }));
    Idle(300ms);
    const QQuickItem* frame =
        qvariant_cast<QQuickItem*>(dialog->property("contentItem"))->parentItem();
    ASSERT_NE(frame, nullptr);
    const QImage image = Grab();
    Save(image, dark ? "code_dialog_ru_dark" : "code_dialog_ru_light");
    EXPECT_EQ(DialogPart(dialog, "okButton")->property("text").toString(), "OK");
    EXPECT_GE(testing::MeasureTexts(frame, image).size(), 4u);
    for (const std::string& failure : testing::ContrastFailures(frame, image)) {
      ADD_FAILURE() << failure;
    }
    if (!dark) {
      Click(DialogPart(dialog, "getKeyButton"));
      ASSERT_TRUE(
          testing::WaitUntil([&] { return !DialogPart(dialog, "getKeyButton")->isEnabled(); }));
      Idle(300ms);
      Save(Grab(), "code_dialog_get_key_busy_ru_light");
      EXPECT_TRUE(DialogPart(dialog, "okButton")->isEnabled());
      EXPECT_TRUE(DialogPart(dialog, "laterButton")->isEnabled());
      ASSERT_TRUE(
          testing::WaitUntil([&] { return DialogPart(dialog, "getKeyButton")->isEnabled(); }, 15s));
    }
    QMetaObject::invokeMethod(dialog, "close");
    ASSERT_TRUE(testing::WaitUntil([&] { return !dialog->property("visible").toBool(); }));
  }
}

TEST_F(StatusCardsGuiTest, ConnectionTimeRedrawsForItsTextAlone) {
  auto clock = std::make_shared<testing::TestClock>();
  MakeHolders(clock);
  Show(QSize(420, 480));
  Connect();
  Idle(1500ms);
  int frames = 0;
  QObject::connect(view_.get(), &QQuickWindow::frameSwapped, view_.get(), [&] { ++frames; });
  // The clock ticks, but its text stays: nothing to draw. Nor for other fields of the holder.
  vpn_->_setError(QStringLiteral("something"));
  vpn_->_setSwitchingServer(true);
  vpn_->_setSwitchingServer(false);
  vpn_->_setStartInProgress(true);
  vpn_->_setStartInProgress(false);
  Idle(1500ms);
  EXPECT_EQ(frames, 0);
  clock->advance(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return frames > 0; }, 3s));
  EXPECT_EQ(Item("connectionTimeValue")->property("text").toString(), vpn_->connectionTime());
}

TEST_F(StatusCardsGuiTest, IdleCpuWhileConnectedWithTheClockTicking) {
  // The clock seam moves a second every second, as the system's would: the same window can then
  // be measured with its clock held, the floor the ticking is measured against.
  auto clock = std::make_shared<testing::TestClock>();
  MakeHolders(clock);
  ASSERT_EQ(Await(auth_.loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  Show(QSize(550, 932));
  Connect();
  // The start's last lines and the usage session's first load are done well before this.
  Idle(3s);

  QTimer seconds;
  QObject::connect(&seconds, &QTimer::timeout, [&] { clock->advance(1s); });
  seconds.start(1000);
  const IdleCost ticking = MeasureIdle(*view_, kIdleMeasure);
  seconds.stop();
  // The last tick's frame is drawn before the floor is measured.
  Idle(1200ms);
  const IdleCost held = MeasureIdle(*view_, kIdleFloorMeasure);

  std::printf(
      "idle CPU of the connected 550 x 932 window, clock ticking: %.2f %% of one core over "
      "%.1f s, %d frames (goal <= %.1f %%); clock held: %.2f %% over %.1f s, %d frames\n",
      ticking.percent, ticking.seconds, ticking.frames, kIdleCpuGoalPercent, held.percent,
      held.seconds, held.frames);
  if (ticking.serverPercent && held.serverPercent) {
    std::printf("the display server meanwhile: %.2f %% ticking, %.2f %% held\n",
                *ticking.serverPercent, *held.serverPercent);
  }
  // The figure is reported, not held to the goal: under Xvfb every frame is drawn by Mesa's
  // software rasteriser in this process, which a graphics card takes over on the desktop. What
  // the window itself controls is checked: nothing drawn while the clock's text stays, one
  // frame a tick while it changes.
  EXPECT_EQ(held.frames, 0);
  EXPECT_NEAR(ticking.frames, ticking.seconds, 2);
  EXPECT_EQ(vpn_->viewState(), VpnViewState::connected);
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::StatusGuiProcess process;
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
