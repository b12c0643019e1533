// The application's start-up in a real window on a virtual X display of its own: the first frame
// in the system theme and English, then the stored theme and language with the theme's change
// over 200 ms; the screens' types loaded ahead of the window; a screen that fails to build shows
// the fallback page; the error hooks and the printer they keep. Screenshots go to the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "gui_process.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "startup/app_bootstrap.h"
#include "startup/app_main.h"
#include "startup/error_hooks.h"
#include "startup/screen_preload.h"
#include "startup/screen_urls.h"
#include "theme/animated_theme.h"
#include "theme/app_theme.h"
#include "theme/system_color_scheme.h"
#include "theme/theme_controller.h"
#include "tovi/app/build_settings.h"
#include "tovi/channel/channel_messenger.h"
#include "tovi/channel/fake/scripted_channel_handler.h"
#include "utils/trust_bundle.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ProcessEventsUntil;

using testing::GuiProcess;

// A point of the window's background beside the screen's content, below the app bar.
constexpr int kBody = 350;

GuiProcess* gui = nullptr;

GuiProcess& Gui() {
  return *gui;
}

void Save(const QImage& image, const char* name) {
  GuiProcess::save(image, QString::fromLatin1(name));
}

bool StrictlyBetween(int value, int a, int b) {
  return value > std::min(a, b) && value < std::max(a, b);
}

// A stored preference that cannot be read.
class FailingStore : public PreferencesStore {
 public:
  QVariant value(const QString&) const override {
    throw std::runtime_error("preferences unreadable");
  }
  void setValue(const QString&, const QVariant&) override {}
  void remove(const QString&) override {}
  std::optional<QByteArray> readFile(const QString&) const override {
    throw std::runtime_error("preferences unreadable");
  }
  void writeFile(const QString&, const QByteArray&) override {}
};

class NoSystemScheme : public SystemColorScheme {
 public:
  Scheme scheme() const override { return Scheme::unknown; }
  bool settled() const override { return true; }
};

TEST(AppStartUpTest, FirstFrameInTheSystemThemeThenTheStoredOnesWithTheChangeAnimated) {
  GuiProcess& gui = Gui();
  gui.storePreferences("theme_mode=dark\nlanguage_code=ru\n");
  auto engine = std::make_unique<QQmlEngine>();
  auto view = std::make_unique<QQuickView>(engine.get(), nullptr);
  channel::ChannelMessenger messenger;
  view->resize(400, 700);
  LogCapture log;
  std::chrono::steady_clock::time_point changed;
  AppMain main(AppHost{*engine, *view, messenger, gui.folder.path(), {}});
  ThemeController& controller = ThemeController::instance();
  ASSERT_NE(view->rootObject(), nullptr);
  EXPECT_EQ(view->color(), AppTheme::light().background);
  QObject::connect(&controller, &ThemeController::darkChanged, view.get(),
                   [&] { changed = std::chrono::steady_clock::now(); });

  // Every step of a change of theme as the screen draws it. The first step a third of the way
  // or more is grabbed at once, inside the step: the animation runs on its own clock, whose first
  // tick can come long after the toggle when the loop is busy (the home screen is built right
  // after the stored theme is applied), so a wall-clock wait of 100 ms may look before the change
  // has begun. A change that jumps straight to the new theme never shows such a step.
  auto* animated = qobject_cast<AnimatedTheme*>(
      engine->rootContext()->contextProperty(QStringLiteral("appTheme")).value<QObject*>());
  ASSERT_NE(animated, nullptr);
  const QColor light = AppTheme::light().background;
  const QColor dark = AppTheme::dark().background;
  QImage halfway;
  QColor halfwayColour;
  std::chrono::steady_clock::time_point finished;
  QObject::connect(animated, &AnimatedTheme::themeChanged, view.get(), [&] {
    const QColor now = animated->theme().background;
    const QColor from = animated->dark() ? light : dark;
    const QColor to = animated->dark() ? dark : light;
    const double way = static_cast<double>(now.red() - from.red()) / (to.red() - from.red());
    if (now == to) finished = std::chrono::steady_clock::now();
    if (!halfway.isNull() || !view->isExposed() || way < 1.0 / 3 || way >= 1.0) return;
    halfway = view->grabWindow();
    halfwayColour = now;
  });

  // Read as the first frame is handed over, before anything queued after it runs.
  std::atomic<bool> firstFrame{false};
  bool firstDark = true;
  QString firstLocale;
  QObject::connect(
      view.get(), &QQuickWindow::frameSwapped, view.get(),
      [&] {
        if (firstFrame.exchange(true)) return;
        firstDark = controller.dark();
        firstLocale = controller.locale();
      },
      Qt::DirectConnection);
  view->show();

  ASSERT_TRUE(ProcessEventsUntil([&] { return controller.locale() == "ru"; }));
  EXPECT_TRUE(firstFrame);
  EXPECT_FALSE(firstDark);
  EXPECT_EQ(firstLocale, "en");
  EXPECT_TRUE(controller.dark());

  // The stored theme's change shows a frame between the two themes and takes its full time. The
  // machine may be too busy to draw one: then the theme is changed again, a few times at most.
  for (int attempt = 0; attempt < 5 && halfway.isNull(); ++attempt) {
    if (attempt > 0) controller.toggleTheme();
    ProcessEventsUntil([&] { return !halfway.isNull() || finished >= changed; });
    ProcessEventsUntil([&] { return finished >= changed; });
  }
  ASSERT_FALSE(halfway.isNull()) << "no frame between the two themes";
  Save(halfway, "app_theme_change_100ms");
  const QColor between = halfway.pixelColor(5, kBody);
  std::printf("between the themes: %s drawn, %s in the theme\n",
              between.name().toLocal8Bit().constData(),
              halfwayColour.name().toLocal8Bit().constData());
  EXPECT_TRUE(StrictlyBetween(between.red(), light.red(), dark.red()) &&
              StrictlyBetween(between.green(), light.green(), dark.green()) &&
              StrictlyBetween(between.blue(), light.blue(), dark.blue()))
      << between.name().toStdString();
  // Its clock never runs ahead of the monotonic one: the change ends no sooner than its duration.
  EXPECT_GE(finished - changed, kThemeChangeDuration - 5ms);
  if (!controller.dark()) {
    controller.toggleTheme();
    ASSERT_TRUE(ProcessEventsUntil([&] { return finished >= changed; }));
  }
  const QImage done = view->grabWindow();
  Save(done, "app_theme_changed_dark_ru");
  EXPECT_EQ(done.pixelColor(5, kBody), dark);
  EXPECT_EQ(view->color(), dark);
  EXPECT_FALSE(log.all().contains("BOOTSTRAP")) << log.all().toStdString();
  // As the host does: the window and the engine before the application.
  view.reset();
  engine.reset();
}

// The start-up makes the seven holders in their order, each once, and gives the screens them
// (and the notices and navigation) under their names; the home screen runs on them.
TEST(AppStartUpTest, TheSevenHoldersAreMadeInOrderAndTheScreensSeeThem) {
  GuiProcess& gui = Gui();
  gui.storePreferences("theme_mode=light\nlanguage_code=en\n");
  tools::FakeBackend backend;
  tools::InstallDemo(backend);
  channel::ChannelMessenger messenger;
  channel::fake::ScriptedChannelHandler identity(messenger, QStringLiteral("device_identity"));
  identity.Answer(QStringLiteral("getWindowsDeviceId"),
                  channel::MethodResponse::Success(QStringLiteral("machine")));
  auto engine = std::make_unique<QQmlEngine>();
  auto view = std::make_unique<QQuickView>(engine.get(), nullptr);
  view->resize(400, 700);
  QStringList made;
  AppHolders::Parts parts;
  parts.preferences = std::make_shared<testing::MemoryPreferencesStore>();
  const auto online = std::make_shared<testing::FakeNetworkService>(true);
  parts.auth = std::make_shared<AuthService>(std::make_shared<testing::MemorySecureStore>(),
                                             QUrl(QString::fromStdString(backend.BaseUrl())),
                                             online, TimeScale{0.05});
  parts.network = online;
  parts.scale = TimeScale{0.05};
  parts.adjustVpn = &testing::UseLoopbackPeers;
  parts.made = [&made](QObject& holder) {
    made << QString::fromLatin1(holder.metaObject()->className());
  };
  auto main = std::make_unique<AppMain>(AppHost{*engine, *view, messenger, gui.folder.path(), {}},
                                        std::move(parts));
  EXPECT_EQ(made, (QStringList{
                      "tovi::app::AuthProvider", "tovi::app::VpnProvider", "tovi::app::ApiProvider",
                      "tovi::app::DeviceUsageProvider", "tovi::app::UserUsageProvider",
                      "tovi::app::SubscriptionHistoryProvider", "tovi::app::KeyStatusProvider"}));
  AppHolders& holders = main->holders();
  QQmlContext* context = engine->rootContext();
  EXPECT_EQ(context->contextProperty("authProvider").value<QObject*>(), &holders.auth());
  EXPECT_EQ(context->contextProperty("vpnProvider").value<QObject*>(), &holders.vpn());
  EXPECT_EQ(context->contextProperty("deviceUsageProvider").value<QObject*>(),
            &holders.deviceUsage());
  EXPECT_EQ(context->contextProperty("snackBars").value<QObject*>(), &holders.snackBars());
  EXPECT_EQ(context->contextProperty("navigation").value<QObject*>(), &holders.navigation());
  // What a screen reads of each, by the names the screens use.
  QQmlExpression seen(
      context, nullptr,
      QStringLiteral("[typeof authProvider.isAuthenticated, typeof vpnProvider.appReady,"
                     " typeof apiProvider.isLoading,"
                     " typeof deviceUsageProvider.downloadBytes,"
                     " typeof subscriptionHistoryProvider, typeof userUsageProvider,"
                     " typeof keyStatusProvider, typeof snackBars.visible,"
                     " navigation.current].join(' ')"));
  EXPECT_EQ(seen.evaluate().toString(),
            "boolean boolean boolean number object object object boolean /")
      << seen.error().toString().toStdString();
  // The home screen's start-up runs on them and ends with the power button released: by then
  // the usage refresh and the watchdog run.
  ASSERT_FALSE(holders.vpn().appReady()) << "ready before the start-up ran";
  std::optional<bool> refreshAtReady;
  std::optional<bool> watchdogAtReady;
  QObject::connect(&holders.vpn(), &VpnProvider::appReadyChanged, [&] {
    if (!holders.vpn().appReady() || refreshAtReady) return;
    refreshAtReady = holders.deviceUsage().autoRefreshRunning();
    watchdogAtReady = holders.vpn().internetWatchdog().running();
  });
  view->show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return refreshAtReady.has_value(); }, 10s));
  EXPECT_TRUE(*refreshAtReady);
  EXPECT_TRUE(*watchdogAtReady);
  EXPECT_TRUE(holders.vpn().appReady());
  EXPECT_TRUE(holders.deviceUsage().autoRefreshRunning());
  view.reset();
  engine.reset();
}

// Loaded ahead, the root and the home are ready at once for the root's making (a load of their
// own finds them complete), and the root made after them is the home with its loading card. The
// wait served no socket: a later start's request, already connected, waits for the event loop.
TEST(AppStartUpTest, PreloadedScreensAreReadyForTheRootAndSocketsWaitForTheLoop) {
  GuiProcess& gui = Gui();
  gui.storePreferences("theme_mode=light\nlanguage_code=en\n");
  const auto readyAtOnce = [](QQmlEngine& engine, const char* url) {
    QQmlComponent load(&engine, QUrl(QLatin1String(url)), QQmlComponent::Asynchronous);
    return load.isReady();
  };
  {
    QQmlEngine fresh;
    ScreenPreload::useScreensModule(fresh);
    EXPECT_FALSE(readyAtOnce(fresh, kHomeUrl)) << "a fresh engine has the home at once";
  }

  QLocalServer server;
  const QString name =
      QStringLiteral("tovi-preload-test-%1").arg(QCoreApplication::applicationPid());
  ASSERT_TRUE(server.listen(name));
  bool served = false;
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&] { served = true; });
  QLocalSocket later;
  later.connectToServer(name);
  ASSERT_TRUE(later.waitForConnected(1000));

  auto engine = std::make_unique<QQmlEngine>();
  {
    ScreenPreload preload(*engine);
    preload.finish();
    EXPECT_FALSE(served);
  }
  EXPECT_TRUE(readyAtOnce(*engine, kRootUrl));
  EXPECT_TRUE(readyAtOnce(*engine, kHomeUrl));
  EXPECT_TRUE(ProcessEventsUntil([&] { return served; }));

  auto view = std::make_unique<QQuickView>(engine.get(), nullptr);
  view->resize(400, 700);
  channel::ChannelMessenger messenger;
  auto main = std::make_unique<AppMain>(AppHost{*engine, *view, messenger, gui.folder.path(), {}});
  ASSERT_NE(view->rootObject(), nullptr);
  QObject* root = view->rootObject();
  EXPECT_NE(root->findChild<QQuickItem*>(QStringLiteral("homePage")), nullptr);
  EXPECT_NE(root->findChild<QQuickItem*>(QStringLiteral("loadingView")), nullptr);
  view.reset();
  engine.reset();
}

TEST(AppStartUpTest, ScreenThatFailsToBuildShowsTheFallbackPageAndIsLogged) {
  GuiProcess& gui = Gui();
  QFile broken(gui.folder.filePath("BrokenScreen.qml"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("import QtQuick\nItem { notAProperty: 1 }\n");
  broken.close();
  QFile screen(gui.folder.filePath("Screen.qml"));
  ASSERT_TRUE(screen.open(QIODevice::WriteOnly));
  screen.write("import QtQuick\nimport Tovi.App\nScreenLoader { source: \"BrokenScreen.qml\" }\n");
  screen.close();

  LogCapture log;
  ErrorHooks hooks;
  QQmlEngine engine;
  hooks.watch(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  AnimatedTheme theme(ThemeController::instance());
  engine.rootContext()->setContextProperty(QStringLiteral("appTheme"), &theme);
  QQuickView view(&engine, nullptr);
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(400, 700);
  view.setSource(QUrl::fromLocalFile(screen.fileName()));
  ASSERT_NE(view.rootObject(), nullptr) << view.errors().value(0).toString().toStdString();
  view.show();

  QQuickItem* page = nullptr;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    page = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("fallbackPage"));
    return page != nullptr;
  }));
  EXPECT_EQ(page->property("message").toString(),
            "Something went wrong. Please wait and try again.");
  EXPECT_EQ(page->width(), 400);
  ASSERT_TRUE(ProcessEventsUntil([&] { return view.isExposed(); }));
  const QImage image = view.grabWindow();
  Save(image, "app_fallback_page");
  EXPECT_EQ(image.pixelColor(5, 5), AppTheme::light().background);

  EXPECT_TRUE(log.all().contains("QML: ")) << log.all().toStdString();
  EXPECT_TRUE(log.all().contains("BrokenScreen.qml")) << log.all().toStdString();
}

TEST(AppStartUpTest, ThemeThatCannotBeLoadedIsLoggedAndTheDefaultsStay) {
  Gui();
  ThemeController controller(std::make_shared<FailingStore>(), std::make_unique<NoSystemScheme>());
  QQuickView view;
  view.resize(200, 200);
  LogCapture log;
  AppBootstrap bootstrap(controller);
  bootstrap.initState(view);
  view.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !log.lines.isEmpty(); }));
  EXPECT_EQ(log.lines.value(0), "BOOTSTRAP loadTheme ERROR: preferences unreadable\n");
  EXPECT_EQ(controller.locale(), "en");
  EXPECT_FALSE(controller.dark());
}

QStringList printed;
void CapturePrinter(QtMsgType, const QMessageLogContext&, const QString& message) {
  printed << message;
}

// The printer prints every message as before and logs the ones with text; a logger that fails
// is reported through the kept printer.
TEST(AppStartUpTest, HooksKeepThePrinterAndLogWhatHasText) {
  Gui();
  const QtMessageHandler before = qInstallMessageHandler(&CapturePrinter);
  {
    LogCapture log;
    ErrorHooks hooks;
    qDebug().noquote() << "hello";
    qDebug().noquote() << "";
    EXPECT_EQ(printed, (QStringList{"hello", ""}));
    EXPECT_EQ(log.lines, (QStringList{"DEBUG: hello"}));

    const auto previous =
        AppLogger::setSink([](const QString&) { throw std::runtime_error("disk full"); });
    printed.clear();
    ErrorHooks::zoneError("boom", "at start");
    EXPECT_EQ(
        printed,
        (QStringList{"Logging failed: disk full\n\nOriginal message: ZONE_ERROR: boom\nat start"}));
    // The printer's own line is not reported a second time.
    printed.clear();
    qDebug().noquote() << "quiet";
    EXPECT_EQ(printed, (QStringList{"quiet"}));
    AppLogger::setSink(previous);
  }
  // Gone with the hooks.
  printed.clear();
  qDebug().noquote() << "after";
  EXPECT_EQ(printed, (QStringList{"after"}));
  qInstallMessageHandler(before);
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::testing::GuiProcess process(800, 900, "app_start_up_test");
  // As the host does before the start-up: the build's bundle holds the fake backend's CA.
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
