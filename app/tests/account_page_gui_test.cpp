// The account page in the application's own window on a virtual X display of its own: the
// start-up's real holders over the fake backend (its demo data, with the answers of each case)
// and the host's real "v2ray" bridge with scripted service replies. An administrator with full
// data (en, light), nobody signed in with failed plans (ru, dark), every card loading (ar,
// light); the drawer's Account entry, a pull to refresh and the back arrow clicked for real;
// Save Logs and Upgrade Plan pressed. The desktop's share facility hands the file to the
// desktop's handler. Screenshots go to the build tree.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <time.h>

#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "account_holders.h"
#include "api_test_helpers.h"
#include "app_window_test.h"
#include "contrast_check.h"
#include "gui_process.h"
#include "held_reply.h"
#include "process_events.h"
#include "services/desktop_file_sharer.h"
#include "theme/app_theme.h"
#include "tovi/app/build_settings.h"
#include "ui/account/account_page_controller.h"
#include "ui/home/home_controller.h"
#include "utils/trust_bundle.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Find;
using testing::GuiProcess;
using testing::Near;
using testing::ProcessEventsUntil;

GuiProcess* gui = nullptr;

QPoint CentreOf(const QQuickItem* item) {
  return testing::SceneRect(item).center().toPoint();
}

class AccountPageGuiTest : public testing::AppWindowTest {
 protected:
  AccountPageGuiTest() : AppWindowTest(*gui) {}

  // The administrator's session, answered by the full data.
  void SignIn() {
    AppWindowTest::SignIn();
    testing::ServeFullAccount(backend_);
  }

  // The application in its window with real waits (a first TLS handshake on a busy machine
  // takes its time), until the home screen shows its content.
  void Start(const char* language, bool dark, QSize size) {
    AppWindowTest::Start(QByteArray("theme_mode=") + (dark ? "dark" : "light") +
                             "\nlanguage_code=" + language + "\n",
                         size, TimeScale{});
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          QQuickItem* home = Find(view_->contentItem(), QStringLiteral("homePage"), true);
          auto* controller =
              home ? qobject_cast<HomeController*>(home->property("controller").value<QObject*>())
                   : nullptr;
          return controller && controller->view() == HomeController::View::Content;
        },
        10s));
    Settle();
  }

  // Waits for the account page on top of a settled stack; its spinners stand still.
  void WaitForThePage() {
    ASSERT_TRUE(ProcessEventsUntil([&] {
      page_ = Find(view_->contentItem(), QStringLiteral("accountPage"));
      QQuickItem* stack = Find(view_->contentItem(), QStringLiteral("screenStack"), true);
      return page_ && stack && !stack->property("busy").toBool();
    }));
    page_->setProperty("animationsFrozen", true);
    controller_ =
        qobject_cast<AccountPageController*>(page_->property("controller").value<QObject*>());
    ASSERT_NE(controller_, nullptr);
  }

  void OpenAccount() {
    navigation().push(QStringLiteral("account"));
    WaitForThePage();
  }

  bool Loading() const {
    return controller_->userUsage()->isLoading() || controller_->deviceUsage()->isLoading() ||
           controller_->history()->isLoading() || controller_->isLoadingPlans() ||
           controller_->auth()->isLoading();
  }

  // The page's first load (after its first frame) has asked for the plans and ended.
  void WaitForTheLoad() {
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Count("GET", testing::kPlansPath) > 0 && !Loading(); }, 10s));
    Settle(200ms);
  }

  void Settle(std::chrono::milliseconds time = 400ms) {
    ProcessEventsUntil([] { return false; }, time);
  }

  size_t Count(const char* method, const char* path) const {
    return backend_.Requests(method, path).size();
  }

  NavigationModel& navigation() { return main_->holders().navigation(); }
  SnackBarService& snackBars() { return main_->holders().snackBars(); }

  QQuickItem* Item(const char* name) const {
    return page_->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  qreal TopOf(const char* name) const {
    QQuickItem* item = Item(name);
    return item ? item->mapToScene(QPointF(0, 0)).y() : -1;
  }

  QQuickItem* page_ = nullptr;
  AccountPageController* controller_ = nullptr;
};

TEST_F(AccountPageGuiTest, AnAdministratorWithFullDataInEnglishLight) {
  SignIn();
  Start("en", false, QSize(460, 2800));
  OpenAccount();
  WaitForTheLoad();

  const QImage image = view_->grabWindow();
  GuiProcess::save(image, "account_admin_full_en_light");
  // The same in two halves, each readable at its own size.
  GuiProcess::save(image.copy(0, 0, image.width(), image.height() / 2),
                   "account_admin_full_en_light_top");
  GuiProcess::save(image.copy(0, image.height() / 2, image.width(), image.height() / 2),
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
  const QPoint header = Item("accountHeader")->mapToScene(QPointF(3, 40)).toPoint();
  EXPECT_TRUE(Near(image.pixelColor(header), AppTheme::light().primary))
      << image.pixelColor(header).name().toStdString();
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
  Click(Item("saveLogsButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return snackBars().visible(); }));
  const QStringList saved = QDir(temp.path()).entryList(QDir::Files);
  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(snackBars().text(), "Logs saved to " + temp.filePath(saved[0]));
  snackBars().dismiss();

  // "Upgrade Plan" pressed while no tunnel can start (the scripted service is unavailable):
  // the link opens all the same.
  backend_.SetReply("GET", testing::kTelegramPath,
                    tools::FakeReply{200, R"({"url":"https://t.me/tovi_test"})"});
  backend_.ClearRequests();
  QList<QUrl> opened;
  controller_->setUrlOpener([&](const QUrl& link) {
    opened << link;
    return true;
  });
  Click(Item("upgradeButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !opened.isEmpty(); }, 10s));
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://t.me/tovi_test")});
  EXPECT_FALSE(main_->holders().vpn().isVpnRunning());
  EXPECT_NE(main_->holders().vpn().viewState(), VpnViewState::connected);
  EXPECT_FALSE(snackBars().visible());
}

// A share sheet that takes its time and then fails, as one without a handler for the file does.
class SlowFailingSharer : public FileSharer {
 public:
  QCoro::Task<void> share(FileShare) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(2500));
    throw std::runtime_error("No application can open the file.");
  }
};

// An administrator's page in either theme: every text, the filled "Save Logs" and "Upgrade Plan"
// and the header's chips over its banner included, reads at its needed contrast, measured on the
// rendered pixels; "Save Logs" and "Share Logs" stand at one height and baseline.
void ExpectTheAdministratorsPageReads(const QQuickItem* page, const QImage& image) {
  const std::vector<testing::MeasuredText> texts = testing::MeasureTexts(page, image);
  EXPECT_GE(texts.size(), 30u);
  for (const std::string& failure : testing::ContrastFailures(page, image))
    ADD_FAILURE() << failure;
  const QQuickItem* save = page->findChild<QQuickItem*>(QStringLiteral("saveLogsButton"));
  const QQuickItem* share = page->findChild<QQuickItem*>(QStringLiteral("shareLogsButton"));
  ASSERT_TRUE(save && share);
  EXPECT_EQ(save->height(), share->height());
  EXPECT_EQ(save->mapToScene(QPointF(0, 0)).y(), share->mapToScene(QPointF(0, 0)).y());
  const QQuickItem* saveLabel = save->findChild<QQuickItem*>(QStringLiteral("actionLabel"));
  const QQuickItem* shareLabel = share->findChild<QQuickItem*>(QStringLiteral("actionLabel"));
  ASSERT_TRUE(saveLabel && shareLabel);
  EXPECT_EQ(
      saveLabel->mapToScene(QPointF(0, saveLabel->property("baselineOffset").toReal())).y(),
      shareLabel->mapToScene(QPointF(0, shareLabel->property("baselineOffset").toReal())).y());
}

TEST_F(AccountPageGuiTest, AnAdministratorInDarkAndEveryTextReads) {
  SignIn();
  Start("en", true, QSize(460, 2800));
  OpenAccount();
  WaitForTheLoad();
  const QImage image = view_->grabWindow();
  GuiProcess::save(image, "account_admin_full_en_dark");
  GuiProcess::save(image.copy(0, 0, image.width(), image.height() / 2),
                   "account_admin_full_en_dark_top");
  GuiProcess::save(image.copy(0, image.height() / 2, image.width(), image.height() / 2),
                   "account_admin_full_en_dark_bottom");
  EXPECT_EQ(image.pixelColor(4, 200), AppTheme::dark().background);
  ExpectTheAdministratorsPageReads(page_, image);

  // The log export at work (both buttons disabled, the progress bar below them), then its
  // notices: the share that failed, and an empty log folder.
  QTemporaryDir support;
  QTemporaryDir temp;
  ASSERT_TRUE(QDir().mkpath(support.filePath(QStringLiteral("logs"))));
  QFile log(support.filePath(QStringLiteral("logs/app.log")));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("a line\n");
  log.close();
  controller_->setLogExport(std::make_shared<LogExportService>(
      FileLogger(support.path()), std::make_shared<SlowFailingSharer>(), temp.path()));
  Click(Item("shareLogsButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->isExportingLogs(); }));
  Settle(300ms);
  const QImage busy = view_->grabWindow();
  GuiProcess::save(busy.copy(0, 0, busy.width(), 1000), "account_logs_exporting_en_dark");
  // The progress bar is seen on the dark card: its bar in the primary colour over a good part
  // of its width, its track apart from the card.
  const QQuickItem* progress = Item("logsProgress");
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());
  EXPECT_GT(testing::PixelsNear(progress, busy, AppTheme::dark().primary, 40),
            int(progress->width()));
  const QPointF trackAt = progress->mapToScene(QPointF(progress->width() * 0.8, 2));
  const QPointF cardAt = progress->mapToScene(QPointF(progress->width() * 0.8, -6));
  EXPECT_GE(
      testing::ContrastRatio(busy.pixelColor(trackAt.toPoint()), busy.pixelColor(cardAt.toPoint())),
      1.8);
  EXPECT_FALSE(Item("saveLogsButton")->isEnabled());
  EXPECT_FALSE(Item("shareLogsButton")->isEnabled());
  ASSERT_TRUE(ProcessEventsUntil([&] { return snackBars().visible(); }, 10s));
  Settle(300ms);
  EXPECT_EQ(snackBars().text(), "Unable to share logs: No application can open the file.");
  GuiProcess::save(view_->grabWindow(), "account_logs_share_failed_en_dark");
  snackBars().dismiss();
  Settle(300ms);

  QTemporaryDir empty;
  controller_->setLogExport(std::make_shared<LogExportService>(
      FileLogger(empty.path()), std::make_shared<SlowFailingSharer>(), temp.path()));
  Click(Item("shareLogsButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return snackBars().visible(); }, 10s));
  Settle(300ms);
  EXPECT_EQ(snackBars().text(), "No log files are available.");
  GuiProcess::save(view_->grabWindow(), "account_logs_none_en_dark");
}

TEST_F(AccountPageGuiTest, AnAdministratorInLightAndEveryTextReads) {
  SignIn();
  Start("en", false, QSize(460, 2800));
  OpenAccount();
  WaitForTheLoad();
  const QImage image = view_->grabWindow();
  GuiProcess::save(image, "account_admin_contrast_en_light");
  ExpectTheAdministratorsPageReads(page_, image);
}

TEST_F(AccountPageGuiTest, NobodySignedInAndFailedPlansInRussianDark) {
  testing::ServePlansFailedSignedOut(backend_);
  Start("ru", true, QSize(460, 1400));
  OpenAccount();
  WaitForTheLoad();

  const QImage image = view_->grabWindow();
  GuiProcess::save(image, "account_no_user_plans_failed_ru_dark");
  EXPECT_FALSE(Item("logsCard")->isVisible());
  EXPECT_EQ(image.pixelColor(4, 200), AppTheme::dark().background);
  EXPECT_FALSE(controller_->hasUser());
  EXPECT_EQ(controller_->headerName(), "Аккаунт");
  // The session is not remembered: neither the start-up nor the page asks for the account.
  EXPECT_EQ(Count("GET", testing::kMePath), 0u);
  EXPECT_EQ(Count("GET", testing::kPlansPath), 1u);
}

TEST_F(AccountPageGuiTest, EveryCardLoadingInArabicLight) {
  SignIn();
  Start("ar", false, QSize(460, 1950));
  // Held until the picture is taken, however long the page takes to open on a loaded machine
  // (a delay of the answers let one load end before the last began).
  std::vector<std::unique_ptr<testing::HeldReply>> held;
  for (const auto& [method, path, body] :
       {std::tuple{"GET", testing::kPlansPath, testing::kPlans},
        std::tuple{"GET", testing::kUsageTotalPath, testing::kUsageTotal},
        std::tuple{"POST", testing::kDeviceUsagePath, testing::kDeviceUsage},
        std::tuple{"GET", testing::kHistoryPath, testing::kHistory}}) {
    held.push_back(std::make_unique<testing::HeldReply>(tools::FakeReply{200, body}));
    held.back()->Serve(backend_, method, path);
  }
  OpenAccount();
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return controller_->userUsage()->isLoading() && controller_->deviceUsage()->isLoading() &&
           controller_->history()->isLoading() && controller_->isLoadingPlans();
  }));
  Settle(300ms);

  const QImage image = view_->grabWindow();
  GuiProcess::save(image, "account_loading_ar_light");
  EXPECT_EQ(controller_->upgradeLabel(), "جارٍ تحميل الخطط...");
  EXPECT_FALSE(Item("upgradeButton")->isEnabled());
  // Right to left: the back arrow stands at the right.
  EXPECT_GT(CentreOf(Item("backButton")).x(), view_->width() / 2);
  // The loads are not left to a backend that goes.
  for (const auto& reply : held) reply->Release();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !Loading(); }, 10s));
}

TEST_F(AccountPageGuiTest, FromTheDrawerAPullRefreshesWithOneRequestEachAndTheArrowGoesBack) {
  SignIn();
  Start("en", false, QSize(460, 900));
  QQuickItem* home = Find(view_->contentItem(), QStringLiteral("homePage"));
  ASSERT_NE(home, nullptr);
  Click(Find(home, QStringLiteral("drawerButton")));
  QObject* drawer = home->findChild<QObject*>(QStringLiteral("homeDrawer"));
  ASSERT_NE(drawer, nullptr);
  ASSERT_TRUE(ProcessEventsUntil([&] { return drawer->property("position").toReal() == 1.0; }));
  Settle();
  Click(Find(view_->contentItem(), QStringLiteral("drawerEntry_account")));
  WaitForThePage();
  WaitForTheLoad();
  EXPECT_EQ(navigation().current(), "account");
  backend_.ClearRequests();

  // Pulled down past the top by the mouse, step by step, and let go.
  const QPoint from = CentreOf(Item("accountList")) - QPoint(0, 200);
  bool refreshed = false;
  QObject::connect(controller_, &AccountPageController::viewChanged, controller_,
                   [&] { refreshed = refreshed || controller_->refreshing(); });
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, from);
  for (int step = 1; step <= 20; ++step) {
    QTest::mouseMove(view_.get(), from + QPoint(0, step * 15));
    QTest::qWait(16);
  }
  // Held past the top: the indicator stands below the title bar.
  GuiProcess::save(view_->grabWindow(), "account_pulled_en_light");
  EXPECT_TRUE(Item("refreshIndicator")->isVisible());
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, from + QPoint(0, 300));
  ASSERT_TRUE(ProcessEventsUntil([&] { return refreshed && !controller_->refreshing(); }));
  EXPECT_EQ(Count("GET", testing::kPlansPath), 1u);
  EXPECT_EQ(Count("GET", testing::kUsageTotalPath), 1u);
  EXPECT_EQ(Count("POST", testing::kDeviceUsagePath), 1u);
  EXPECT_EQ(Count("GET", testing::kHistoryPath), 1u);
  EXPECT_EQ(backend_.Requests().size(), 4u);

  Click(Item("backButton"));
  EXPECT_EQ(navigation().depth(), 1);
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return Find(view_->contentItem(), QStringLiteral("accountPage"), true) == nullptr; }));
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
  tovi::app::testing::GuiProcess process(1000, 2900, "app_account_page_gui_test");
  tovi::app::gui = &process;
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
