// The account page in a real window on a virtual X display of its own, over the real holders
// against the fake backend: an administrator with full data (en, light), nobody signed in with
// failed plans (ru, dark), every card loading (ar, light); a pull to refresh and the back arrow
// clicked for real; the desktop's share facility handing the file to the desktop's handler.
// Screenshots go to the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <time.h>

#include <memory>
#include <stdexcept>

#include "account_holders.h"
#include "api_test_helpers.h"
#include "gui_process.h"
#include "process_events.h"
#include "providers/vpn_provider.h"
#include "scripted_vpn_host.h"
#include "services/desktop_file_sharer.h"
#include "theme/animated_theme.h"
#include "theme/app_theme.h"
#include "tovi/app/build_settings.h"
#include "ui/account/account_page_controller.h"
#include "utils/trust_bundle.h"
#include "virtual_display.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::AccountHolders;
using testing::Await;
using testing::ProcessEventsUntil;

constexpr int kDisplayWidth = 1000;
constexpr int kDisplayHeight = 2900;

// The window's stack as the home screen's will be: it follows the navigation, "account" is
// the account page, anything else an empty page.
constexpr char kStackQml[] = R"(
import QtQuick
import QtQuick.Controls.Material

Item {
    id: root
    readonly property bool rtl: themeController.locale === "ar" || themeController.locale === "fa"
    readonly property alias stack: stack
    LayoutMirroring.enabled: rtl
    LayoutMirroring.childrenInherit: true
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: Rectangle { objectName: "homePage"; color: appTheme.theme.background }
    }
    Connections {
        target: navigation
        function onChanged(change, name, key) {
            if (change === 0)
                stack.push(name === "account" ? "qrc:/qt/qml/Tovi/App/AccountPage.qml"
                                              : "qrc:/qt/qml/Tovi/App/FallbackPage.qml")
            else if (change === 2)
                stack.pop()
        }
    }
}
)";

// One display and application for the test's process (each test runs in a process of its own).
struct GuiProcess : testing::GuiProcess {
  GuiProcess() : testing::GuiProcess("app_account_page_gui_test", kDisplayWidth, kDisplayHeight) {}
};

GuiProcess* gui = nullptr;

bool Near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

class AccountPageGuiTest : public ::testing::Test {
 protected:
  AccountPageGuiTest() {
    VpnProvider::Parts parts = VpnProvider::Parts::forChannel(messenger_, holders_.session.scale);
    parts.preferences = holders_.preferences;
    parts.secureStore = holders_.session.store;
    parts.apiService = holders_.session.Api();
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));
  }

  void TearDown() override {
    view_.reset();
    engine_.reset();
    ProcessEventsUntil([&] {
      return !holders_.userUsage.isLoading() && !holders_.deviceUsage.isLoading() &&
             !holders_.history.isLoading() && !holders_.api.isLoading();
    });
  }

  // The window with the stack on the home page, in that language and theme.
  void Show(const char* language, bool dark, QSize size) {
    holders_.theme.changeLanguage(QString::fromLatin1(language));
    if (dark) holders_.theme.setThemeMode(ThemeController::ThemeMode::Dark);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine_->rootContext();
    context->setContextProperty(QStringLiteral("themeController"), &holders_.theme);
    context->setContextProperty(QStringLiteral("appTheme"), &animated_);
    context->setContextProperty(QStringLiteral("authProvider"), &holders_.auth);
    context->setContextProperty(QStringLiteral("vpnProvider"), vpn_.get());
    context->setContextProperty(QStringLiteral("apiProvider"), &holders_.api);
    context->setContextProperty(QStringLiteral("deviceUsageProvider"), &holders_.deviceUsage);
    context->setContextProperty(QStringLiteral("subscriptionHistoryProvider"), &holders_.history);
    context->setContextProperty(QStringLiteral("userUsageProvider"), &holders_.userUsage);
    context->setContextProperty(QStringLiteral("snackBars"), &holders_.snackBars);
    context->setContextProperty(QStringLiteral("navigation"), &holders_.navigation);
    QFile stack(gui->folder.filePath(QStringLiteral("Stack.qml")));
    ASSERT_TRUE(stack.open(QIODevice::WriteOnly));
    stack.write(kStackQml);
    stack.close();
    view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setColor(animated_.theme().background);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(stack.fileName()));
    ASSERT_NE(view_->rootObject(), nullptr) << view_->errors().value(0).toString().toStdString();
    view_->show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return view_->isExposed(); }));
    // The theme's change has run its 200 ms.
    ProcessEventsUntil([] { return false; }, 400ms);
  }

  // Pushes the account page and waits until the stack has settled; its spinners stand still.
  void OpenAccount() {
    holders_.navigation.push(QStringLiteral("account"));
    ASSERT_TRUE(ProcessEventsUntil([&] {
      page_ = view_->rootObject()->findChild<QQuickItem*>(QStringLiteral("accountPage"));
      QObject* stack = view_->rootObject()->findChild<QObject*>(QStringLiteral("stack"));
      return page_ && !stack->property("busy").toBool();
    }));
    page_->setProperty("animationsFrozen", true);
    controller_ =
        qobject_cast<AccountPageController*>(page_->property("controller").value<QObject*>());
    ASSERT_NE(controller_, nullptr);
  }

  bool Loading() const {
    return holders_.userUsage.isLoading() || holders_.deviceUsage.isLoading() ||
           holders_.history.isLoading() || holders_.api.isLoading() || holders_.auth.isLoading();
  }

  // Waits for the first load (after the first frame) to end.
  void WaitForTheLoad() {
    ASSERT_TRUE(ProcessEventsUntil([&] { return Count() >= 4 && !Loading(); }, 10s));
    ProcessEventsUntil([] { return false; }, 200ms);
  }

  size_t Count() const {
    return holders_.Count("GET", testing::kPlansPath) +
           holders_.Count("GET", testing::kUsageTotalPath) +
           holders_.Count("POST", testing::kDeviceUsagePath) +
           holders_.Count("GET", testing::kHistoryPath);
  }

  QQuickItem* Item(const char* name) const {
    return page_->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  QPointF CentreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  }

  qreal TopOf(const char* name) const {
    QQuickItem* item = Item(name);
    return item ? item->mapToScene(QPointF(0, 0)).y() : -1;
  }

  // Real time-outs: a first TLS handshake on a busy machine takes its time.
  AccountHolders holders_{TimeScale{1.0}};
  channel::ChannelMessenger messenger_;
  testing::ScriptedVpnHost host_{messenger_};
  std::unique_ptr<VpnProvider> vpn_;
  AnimatedTheme animated_{holders_.theme};
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickView> view_;
  QQuickItem* page_ = nullptr;
  AccountPageController* controller_ = nullptr;
};

TEST_F(AccountPageGuiTest, AnAdministratorWithFullDataInEnglishLight) {
  holders_.ServeFullAccount();
  Await(holders_.auth.loadFromStorage());
  Show("en", false, QSize(460, 2800));
  OpenAccount();
  WaitForTheLoad();

  const QImage image = view_->grabWindow();
  testing::SaveScreenshot(image, "account_admin_full_en_light");
  // The same in two halves, each readable at its own size.
  testing::SaveScreenshot(image.copy(0, 0, image.width(), image.height() / 2),
                          "account_admin_full_en_light_top");
  testing::SaveScreenshot(image.copy(0, image.height() / 2, image.width(), image.height() / 2),
                          "account_admin_full_en_light_bottom");
  // The cards in their order, the logs card among them.
  const std::vector<const char*> order = {"accountHeader",    "profileCard",     "logsCard",
                                          "accountUsageCard", "deviceUsageCard", "planCard",
                                          "datesCard",        "historyCard"};
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(TopOf(order[i - 1]), TopOf(order[i])) << order[i];
  }
  EXPECT_TRUE(Item("logsCard")->isVisible());
  // The whole list fits: the history card ends inside the window.
  QQuickItem* history = Item("historyCard");
  EXPECT_LT(history->mapToScene(QPointF(0, history->height())).y(), view_->height());
  // The banner starts in the primary colour; the page's background around the cards.
  const QPointF header = Item("accountHeader")->mapToScene(QPointF(3, 40));
  EXPECT_TRUE(Near(image.pixelColor(header.toPoint()), AppTheme::light().primary))
      << image.pixelColor(header.toPoint()).name().toStdString();
  EXPECT_EQ(image.pixelColor(4, 200), AppTheme::light().background);
  EXPECT_EQ(controller_->headerName(), "Mina Karimi");

  // "Save Logs" pressed: the notice says where the file went.
  QTemporaryDir support;
  QTemporaryDir temp;
  ASSERT_TRUE(QDir().mkpath(support.filePath(QStringLiteral("logs"))));
  QFile log(support.filePath(QStringLiteral("logs/app.log")));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("a line\n");
  log.close();
  controller_->setLogExport(std::make_shared<LogExportService>(
      FileLogger(support.path()), std::make_shared<DesktopFileSharer>(), temp.path()));
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, CentreOf(Item("saveLogsButton")).toPoint());
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_.snackBars.visible(); }));
  const QStringList saved = QDir(temp.path()).entryList(QDir::Files);
  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(holders_.snackBars.text(), "Logs saved to " + temp.filePath(saved[0]));
  holders_.snackBars.dismiss();

  // "Upgrade Plan" pressed while no tunnel can start (no server): the link opens all the same.
  holders_.backend.SetReply("GET", "/api/vpn/servers", tools::FakeReply{200, R"({"servers":[]})"});
  holders_.backend.SetReply("GET", testing::kTelegramPath,
                            tools::FakeReply{200, R"({"url":"https://t.me/tovi_test"})"});
  QList<QUrl> opened;
  controller_->setUrlOpener([&](const QUrl& link) {
    opened << link;
    return true;
  });
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, CentreOf(Item("upgradeButton")).toPoint());
  ASSERT_TRUE(ProcessEventsUntil([&] { return !opened.isEmpty(); }, 10s));
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://t.me/tovi_test")});
  EXPECT_EQ(holders_.Count("GET", "/api/vpn/servers"), 1u);
  EXPECT_EQ(vpn_->viewState(), VpnViewState::error);
  EXPECT_FALSE(holders_.snackBars.visible());
}

TEST_F(AccountPageGuiTest, NobodySignedInAndFailedPlansInRussianDark) {
  holders_.ServeNoUserPlansFailed();
  Show("ru", true, QSize(460, 1400));
  OpenAccount();
  WaitForTheLoad();

  const QImage image = view_->grabWindow();
  testing::SaveScreenshot(image, "account_no_user_plans_failed_ru_dark");
  EXPECT_FALSE(Item("logsCard")->isVisible());
  EXPECT_EQ(image.pixelColor(4, 200), AppTheme::dark().background);
  EXPECT_FALSE(controller_->hasUser());
  EXPECT_EQ(controller_->headerName(), "Аккаунт");
  // The session is not remembered: its restore asks nothing.
  EXPECT_EQ(holders_.Count("GET", testing::kMePath), 0u);
  EXPECT_EQ(holders_.Count("GET", testing::kPlansPath), 1u);
}

TEST_F(AccountPageGuiTest, EveryCardLoadingInArabicLight) {
  holders_.ServeFullAccount();
  Await(holders_.auth.loadFromStorage());
  for (const auto& [method, path, body] :
       {std::tuple{"GET", testing::kPlansPath, testing::kPlans},
        std::tuple{"GET", testing::kUsageTotalPath, testing::kUsageTotal},
        std::tuple{"POST", testing::kDeviceUsagePath, testing::kDeviceUsage},
        std::tuple{"GET", testing::kHistoryPath, testing::kHistory}}) {
    holders_.backend.SetReply(method, path, tools::FakeReply{200, body, "application/json", 4s});
  }
  Show("ar", false, QSize(460, 1950));
  OpenAccount();
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return holders_.userUsage.isLoading() && holders_.deviceUsage.isLoading() &&
           holders_.history.isLoading() && controller_->isLoadingPlans();
  }));
  ProcessEventsUntil([] { return false; }, 300ms);

  const QImage image = view_->grabWindow();
  testing::SaveScreenshot(image, "account_loading_ar_light");
  EXPECT_EQ(controller_->upgradeLabel(), "جارٍ تحميل الخطط...");
  EXPECT_FALSE(Item("upgradeButton")->isEnabled());
  // Right to left: the back arrow stands at the right.
  EXPECT_GT(CentreOf(Item("accountBackButton")).x(), view_->width() / 2);
}

TEST_F(AccountPageGuiTest, APullRefreshesWithOneRequestEachAndTheArrowGoesBack) {
  holders_.ServeFullAccount();
  Await(holders_.auth.loadFromStorage());
  Show("en", false, QSize(460, 900));
  OpenAccount();
  WaitForTheLoad();
  EXPECT_EQ(holders_.navigation.depth(), 2);
  holders_.backend.ClearRequests();

  // Pulled down past the top by the mouse, step by step, and let go.
  QQuickItem* list = Item("accountList");
  const QPoint from = CentreOf(list).toPoint() - QPoint(0, 200);
  bool refreshed = false;
  QObject::connect(controller_, &AccountPageController::viewChanged, controller_,
                   [&] { refreshed = refreshed || controller_->refreshing(); });
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, from);
  for (int step = 1; step <= 20; ++step) {
    QTest::mouseMove(view_.get(), from + QPoint(0, step * 15));
    QTest::qWait(16);
  }
  // Held past the top: the indicator stands below the title bar.
  testing::SaveScreenshot(view_->grabWindow(), "account_pulled_en_light");
  EXPECT_TRUE(Item("refreshIndicator")->isVisible());
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, from + QPoint(0, 300));
  ASSERT_TRUE(ProcessEventsUntil([&] { return refreshed && !controller_->refreshing(); }));
  EXPECT_EQ(holders_.Count("GET", testing::kPlansPath), 1u);
  EXPECT_EQ(holders_.Count("GET", testing::kUsageTotalPath), 1u);
  EXPECT_EQ(holders_.Count("POST", testing::kDeviceUsagePath), 1u);
  EXPECT_EQ(holders_.Count("GET", testing::kHistoryPath), 1u);
  EXPECT_EQ(holders_.backend.Requests().size(), 4u);

  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, CentreOf(Item("accountBackButton")).toPoint());
  EXPECT_EQ(holders_.navigation.depth(), 1);
  EXPECT_TRUE(ProcessEventsUntil([&] {
    return view_->rootObject()->findChild<QQuickItem*>(QStringLiteral("accountPage")) == nullptr;
  }));
}

TEST(DesktopFileSharerTest, TheDesktopsHandlerOpensTheFileOrTheShareFails) {
  QTemporaryDir bin;
  const QString file = bin.filePath(QStringLiteral("tovi_vpn_logs.log"));
  const QByteArray path = qgetenv("PATH");
  // No handler on this desktop.
  qputenv("PATH", bin.path().toLocal8Bit());
  DesktopFileSharer sharer;
  try {
    Await(sharer.share(FileShare{{file}, QStringLiteral("text/plain"), {}, {}, {}}));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "No application on this desktop could open " + file.toStdString());
  }
  // A handler that notes what it was given.
  QFile handler(bin.filePath(QStringLiteral("xdg-open")));
  ASSERT_TRUE(handler.open(QIODevice::WriteOnly));
  handler.write("#!/bin/sh\necho \"$1\" > '" +
                bin.filePath(QStringLiteral("opened")).toLocal8Bit() + "'\n");
  handler.close();
  handler.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  Await(sharer.share(FileShare{{file}, QStringLiteral("text/plain"), {}, {}, {}}));
  QFile opened(bin.filePath(QStringLiteral("opened")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return opened.exists() && opened.size() > 0; }));
  ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
  EXPECT_EQ(opened.readAll().trimmed(), QUrl::fromLocalFile(file).toEncoded());
  qputenv("PATH", path);
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The dates are shown in local time: one fixed zone.
  qputenv("TZ", "Europe/Berlin");
  ::tzset();
  tovi::app::GuiProcess process;
  tovi::app::gui = &process;
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
