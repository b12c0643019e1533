// The home screen as the start-up builds it, in a real window on a virtual X display of its own:
// the real holders over the fake backend (its demo data) and the host's real "v2ray" bridge with
// scripted service replies. The loading card (frozen at a fixed phase), the error view and its
// "Try again", the idle home in both themes and right to left, the language menu, the drawer
// signed in and signed out (from the right in Arabic), driven by real clicks. Screenshots go to
// the build tree.
#include <gtest/gtest.h>

#include <QFile>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "app_window_test.h"
#include "contrast_check.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "gui_process.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "scripted_vpn_host.h"
#include "startup/app_main.h"
#include "theme/app_theme.h"
#include "theme/theme_controller.h"
#include "tovi/app/build_settings.h"
#include "tovi/channel/fake/scripted_channel_handler.h"
#include "ui/home/home_controller.h"
#include "utils/trust_bundle.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Find;
using testing::GuiProcess;
using testing::Near;
using testing::ProcessEventsUntil;
using testing::SceneRect;
using testing::ScriptedVpnReply;

constexpr TimeScale kFast{0.05};
constexpr int kWidth = 550;
constexpr int kHeight = 932;

GuiProcess* gui = nullptr;

// The application's start-up in a window, as the host runs it, with the holders over the test
// peers. The session starts signed out unless told otherwise.
class HomeScreenTest : public testing::AppWindowTest {
 protected:
  HomeScreenTest() : AppWindowTest(*gui) {}

  // Starts in the stored theme and language; the launch check finds no tunnel.
  void Start(const QByteArray& stored = "theme_mode=light\nlanguage_code=en\n") {
    AppWindowTest::Start(stored, QSize(kWidth, kHeight), kFast);
  }

  QQuickItem* Item(const QString& name) { return Find(view_->contentItem(), name); }

  HomeController* Home() {
    QQuickItem* page = Find(view_->contentItem(), QStringLiteral("homePage"), true);
    return page ? qobject_cast<HomeController*>(page->property("controller").value<QObject*>())
                : nullptr;
  }

  bool WaitForView(HomeController::View view) {
    return ProcessEventsUntil([&] { return Home() && Home()->view() == view; }, 10s);
  }

  // Lets transitions and ripples end.
  void Settle(std::chrono::milliseconds time = 600ms) {
    ProcessEventsUntil([] { return false; }, time);
  }

  void Click(const QString& name) {
    QQuickItem* item = Item(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPoint centre = SceneRect(item).center().toPoint();
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre);
  }

  QImage Shot(const char* name) {
    const QImage image = view_->grabWindow();
    GuiProcess::save(image, QString::fromLatin1(name));
    return image;
  }

  // The loading card stopped at one phase of its cycle.
  void FreezeLoadingCard(qreal phase) {
    QQuickItem* card = Item(QStringLiteral("loadingView"));
    ASSERT_NE(card, nullptr);
    card->setProperty("running", false);
    card->setProperty("phase", phase);
    Settle(200ms);
  }

  QObject* Drawer() {
    QQuickItem* page = Find(view_->contentItem(), QStringLiteral("homePage"), true);
    return page ? page->findChild<QObject*>(QStringLiteral("homeDrawer")) : nullptr;
  }

  bool WaitDrawer(bool open) {
    return ProcessEventsUntil(
        [&] { return Drawer() && Drawer()->property("position").toReal() == (open ? 1.0 : 0.0); });
  }
};

// The step rows' icon squares lie before their labels: left of them, or right of them when the
// layout runs from right to left. Seen in the picture too: the square's tint at its place, the
// card's own colour at the mirrored place.
void ExpectRowsRun(QQuickItem* root, const QImage& image, const QColor& card, bool rightToLeft) {
  for (const char* name : {"stepAccount", "stepServer", "stepStatus"}) {
    QQuickItem* row = Find(root, QString::fromLatin1(name));
    ASSERT_NE(row, nullptr) << name;
    const QList<QQuickItem*> parts = row->childItems();
    ASSERT_GE(parts.size(), 3);
    const QRectF icon = SceneRect(parts[0]);
    const QRectF whole = SceneRect(row);
    EXPECT_EQ(icon.center().x() > SceneRect(parts[1]).center().x(), rightToLeft) << name;
    const int y = static_cast<int>(icon.center().y());
    const int inside = static_cast<int>(rightToLeft ? icon.right() - 4 : icon.left() + 4);
    const int mirrored = static_cast<int>(whole.left() + whole.right()) - inside;
    EXPECT_FALSE(Near(image.pixelColor(inside, y), card, 2)) << name;
    EXPECT_TRUE(Near(image.pixelColor(mirrored, y), card, 2))
        << name << " " << image.pixelColor(mirrored, y).name().toStdString();
  }
}

// The home's first frame shows its app bar and loading card; what it does not show is made
// after it: the drawer and the access-code dialog are not there yet as that frame is drawn, and
// are there for the start-up, which may ask for the dialog.
TEST_F(HomeScreenTest, TheDrawerAndTheCodeDialogAreMadeAfterTheFirstFrame) {
  bool drawn = false;
  bool cardDrawn = false;
  bool popupsDrawn = true;
  firstFrame_ = [&] {
    drawn = true;
    cardDrawn = Item(QStringLiteral("homeAppBar")) != nullptr &&
                Item(QStringLiteral("loadingCard")) != nullptr;
    QQuickItem* page = Find(view_->contentItem(), QStringLiteral("homePage"), true);
    popupsDrawn = page == nullptr ||
                  page->findChild<QObject*>(QStringLiteral("homeDrawer")) != nullptr ||
                  page->findChild<QObject*>(QStringLiteral("codeLoginDialog")) != nullptr;
  };
  Start();
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(cardDrawn);
  EXPECT_FALSE(popupsDrawn);
  EXPECT_NE(Drawer(), nullptr);
  QQuickItem* page = Find(view_->contentItem(), QStringLiteral("homePage"), true);
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->findChild<QObject*>(QStringLiteral("codeLoginDialog")), nullptr);
}

TEST_F(HomeScreenTest, TheLoadingCardStaysUntilTheStartUpEndsAndMirrorsInPersian) {
  // The session's restore holds the start-up: the keyring is slow.
  SignIn();
  secure_->readDelay = 60s;
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Loading));
  EXPECT_FALSE(main_->holders().vpn().appReady());
  FreezeLoadingCard(0.3);
  const QImage english = Shot("home_loading_en_light");
  ExpectRowsRun(view_->contentItem(), english, AppTheme::light().surface, false);
  QQuickItem* emblem = Item(QStringLiteral("loadingEmblem"));
  ASSERT_NE(emblem, nullptr);
  // 0.3 of the cycle: the pulse is on its way from 0.92 to 1.06.
  EXPECT_GT(emblem->scale(), 0.92);
  EXPECT_LT(emblem->scale(), 1.06);
  EXPECT_EQ(english.pixelColor(5, kHeight / 2), AppTheme::light().background);

  ThemeController::instance().changeLanguage(QStringLiteral("fa"));
  ThemeController::instance().toggleTheme();
  Settle();
  FreezeLoadingCard(0.3);
  const QImage persian = Shot("home_loading_fa_dark");
  ExpectRowsRun(view_->contentItem(), persian, AppTheme::dark().surface, true);
  EXPECT_EQ(persian.pixelColor(5, kHeight / 2), AppTheme::dark().background);
  QQuickItem* title = Item(QStringLiteral("loadingTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->property("text").toString().contains(QStringLiteral("آماده\u200cسازی")));
  EXPECT_EQ(Home()->view(), HomeController::View::Loading);
}

TEST_F(HomeScreenTest, AFailedStartUpShowsTheErrorViewAndTryAgainRunsItAgain) {
  // The session cannot be cleared: its restore fails.
  secure_->failingKeys.insert(QStringLiteral("access_token"));
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Error));
  Settle();
  Shot("home_error_en_light");
  QQuickItem* message = Item(QStringLiteral("loadErrorMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->property("text").toString(),
            "Unable to finish loading the VPN status. Please try again.");
  EXPECT_TRUE(main_->holders().vpn().appReady());

  HomeController* home = Home();
  std::vector<HomeController::View> views;
  QObject::connect(home, &HomeController::viewChanged, home,
                   [&] { views.push_back(home->view()); });
  Click(QStringLiteral("retryButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return views.size() >= 2; }));
  // Loading again, then the error once more: a whole new run, with its own readiness task.
  EXPECT_EQ(views, (std::vector<HomeController::View>{HomeController::View::Loading,
                                                      HomeController::View::Error}));
  EXPECT_TRUE(main_->holders().vpn().appReady());
  EXPECT_EQ(main_->holders().vpn().readinessCount(), 0);
}

TEST_F(HomeScreenTest, TheIdleHomeInBothThemesAndRightToLeftThroughItsAppBar) {
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  Settle();
  EXPECT_TRUE(main_->holders().vpn().appReady());
  EXPECT_TRUE(main_->holders().deviceUsage().autoRefreshRunning());
  const QImage light = Shot("home_idle_en_light");
  EXPECT_EQ(light.pixelColor(5, kHeight / 2), AppTheme::light().background);
  QQuickItem* column = Item(QStringLiteral("homeColumn"));
  ASSERT_NE(column, nullptr);
  // Not compact: 12 between the blocks.
  EXPECT_EQ(column->property("spacing").toInt(), 12);
  const QRectF power = SceneRect(Item(QStringLiteral("powerButtonWidget")));
  const QRectF server = SceneRect(Item(QStringLiteral("serverSelectorWidget")));
  EXPECT_LT(SceneRect(Item(QStringLiteral("connectionTimeWidget"))).bottom(), power.top());
  EXPECT_LT(power.bottom(), server.top());

  Click(QStringLiteral("themeToggle"));
  Settle();
  EXPECT_TRUE(ThemeController::instance().dark());
  const QImage dark = Shot("home_idle_en_dark");
  EXPECT_EQ(dark.pixelColor(5, kHeight / 2), AppTheme::dark().background);
  Click(QStringLiteral("themeToggle"));
  Settle();

  // The language menu: the four languages in their order, each under its flag.
  Click(QStringLiteral("languageButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("language_fa")) != nullptr; }));
  Settle();
  Shot("home_language_menu_en");
  std::vector<qreal> tops;
  for (const char* code : {"language_en", "language_ar", "language_ru", "language_fa"}) {
    QQuickItem* item = Item(QString::fromLatin1(code));
    ASSERT_NE(item, nullptr) << code;
    tops.push_back(SceneRect(item).top());
  }
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
  Click(QStringLiteral("language_ar"));
  ASSERT_TRUE(ProcessEventsUntil([] { return ThemeController::instance().locale() == "ar"; }));
  Settle();
  const QImage arabic = Shot("home_idle_ar_light");
  QQuickItem* face = Item(QStringLiteral("languageFace"));
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->property("text").toString(), "AR");
  // Right to left: the drawer's button on the right, the actions on the left.
  EXPECT_GT(SceneRect(Item(QStringLiteral("drawerButton"))).center().x(), kWidth / 2);
  EXPECT_LT(SceneRect(Item(QStringLiteral("themeToggle"))).center().x(), kWidth / 2);
  EXPECT_EQ(arabic.pixelColor(5, kHeight / 2), AppTheme::light().background);

  // The size classes: compact below 700 high, narrow margins below 420 wide, the scroll bar's
  // thumb kept from 700 wide.
  struct SizeClass {
    QSize size;
    int spacing;
    int columnWidth;
    int scrollBarPolicy;  // 0 as needed, 2 always on
  };
  for (const SizeClass& c : {SizeClass{{400, 650}, 6, 376, 0}, SizeClass{{760, 900}, 12, 712, 2},
                             SizeClass{{kWidth, kHeight}, 12, 502, 0}}) {
    view_->resize(c.size);
    ASSERT_TRUE(ProcessEventsUntil([&] { return column->width() == c.columnWidth; }))
        << c.size.width() << " " << column->width();
    EXPECT_EQ(column->property("spacing").toInt(), c.spacing) << c.size.width();
    QQuickItem* scrollBar = Find(view_->contentItem(), QStringLiteral("homeScrollBar"), true);
    ASSERT_NE(scrollBar, nullptr);
    EXPECT_EQ(scrollBar->property("policy").toInt(), c.scrollBarPolicy) << c.size.width();
  }

  // Settings is pushed over the home, which comes back with "back".
  Click(QStringLiteral("settingsButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("settingsPage")) != nullptr; }));
  EXPECT_EQ(main_->holders().navigation().current(), "settings");
  main_->holders().navigation().back();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("settingsPage")) == nullptr; }));
  EXPECT_EQ(Home()->view(), HomeController::View::Content);

  // After a sign-in the whole history gives way to a new home screen with its own start-up.
  HomeController* first = Home();
  main_->holders().navigation().push(QStringLiteral("signIn"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("signInPage")) != nullptr; }));
  main_->holders().navigation().resetToHome();
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Item(QStringLiteral("signInPage")) == nullptr && Home() && Home() != first; }));
  EXPECT_TRUE(WaitForView(HomeController::View::Content));
}

TEST_F(HomeScreenTest, TheSignedInDrawerOffersTheAccountAndStaysOpenBeneathIt) {
  SignIn();
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  ASSERT_TRUE(Home()->isAuthenticated());
  Click(QStringLiteral("drawerButton"));
  ASSERT_TRUE(WaitDrawer(true));
  Settle();
  const QImage image = Shot("home_drawer_signed_in_en");
  for (const char* entry : {"drawerEntry_account", "drawerEntry_settings", "drawerEntry_logout"}) {
    EXPECT_NE(Item(QString::fromLatin1(entry)), nullptr) << entry;
  }
  EXPECT_EQ(Item(QStringLiteral("drawerEntry_signIn")), nullptr);
  QQuickItem* header = Item(QStringLiteral("drawerHeader"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(SceneRect(header).left(), 0);
  QQuickItem* icon = Item(QStringLiteral("drawerIcon"));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width(), 84);
  EXPECT_EQ(icon->height(), 84);

  Click(QStringLiteral("drawerEntry_account"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("accountPage")) != nullptr; }));
  EXPECT_TRUE(WaitDrawer(false));
  main_->holders().navigation().back();
  EXPECT_TRUE(WaitDrawer(true));

  // Logout: a new home screen, which runs its own start-up.
  HomeController* first = Home();
  Click(QStringLiteral("drawerEntry_logout"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Home() && Home() != first; }, 10s));
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  EXPECT_FALSE(Home()->isAuthenticated());
  EXPECT_EQ(main_->holders().navigation().depth(), 1);
}

TEST_F(HomeScreenTest, TheSignedOutDrawerOpensFromTheRightInArabic) {
  Start("theme_mode=dark\nlanguage_code=ar\n");
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  // The language menu opens under its button and runs towards the window's left edge.
  Click(QStringLiteral("languageButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("language_en")) != nullptr; }));
  Settle();
  Shot("home_language_menu_ar_dark");
  const QRectF button = SceneRect(Item(QStringLiteral("languageButton")));
  const QRectF english = SceneRect(Item(QStringLiteral("language_en")));
  EXPECT_LT(english.left(), button.left());
  EXPECT_GE(english.left(), 0);
  EXPECT_GE(english.right(), button.right());
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("language_en")) == nullptr; }));
  Click(QStringLiteral("drawerButton"));
  ASSERT_TRUE(WaitDrawer(true));
  Settle();
  const QImage image = Shot("home_drawer_signed_out_ar_dark");
  EXPECT_NE(Item(QStringLiteral("drawerEntry_signIn")), nullptr);
  EXPECT_EQ(Item(QStringLiteral("drawerEntry_logout")), nullptr);
  QQuickItem* header = Item(QStringLiteral("drawerHeader"));
  ASSERT_NE(header, nullptr);
  const QRectF rect = SceneRect(header);
  EXPECT_EQ(rect.right(), kWidth);
  // The drawer's header at the right edge; the dimmed home at the left.
  const QColor container = AppTheme::dark().primaryContainer;
  EXPECT_TRUE(Near(image.pixelColor(kWidth - 4, 20), container))
      << image.pixelColor(kWidth - 4, 20).name().toStdString();
  EXPECT_FALSE(Near(image.pixelColor(4, 20), container));

  Click(QStringLiteral("drawerEntry_signIn"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QStringLiteral("signInPage")) != nullptr; }));
  EXPECT_EQ(main_->holders().navigation().current(), "signIn");
  // The drawer stays open beneath the page: never over it, back with the home.
  EXPECT_TRUE(WaitDrawer(false));
  Settle();
  EXPECT_FALSE(Drawer()->property("visible").toBool());
  Shot("home_drawer_beneath_sign_in_ar_dark");
  main_->holders().navigation().back();
  EXPECT_TRUE(WaitDrawer(true));
}

// An entry that pushes its page, chosen while the drawer still slides in (as a quick user, or a
// driver, does): the drawer stays open beneath the page, never over it, and is open again when
// the home comes back.
struct PushingEntry {
  const char* name;
  bool signedIn;
  const char* entry;
  const char* page;
};

void PrintTo(const PushingEntry& entry, std::ostream* out) {
  *out << entry.name;
}

class DrawerEntryTest : public HomeScreenTest,
                        public ::testing::WithParamInterface<PushingEntry> {};

TEST_P(DrawerEntryTest, ChosenWhileTheDrawerOpensItsPageIsNeverCoveredByIt) {
  const PushingEntry& entry = GetParam();
  if (entry.signedIn) SignIn();
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  // A loaded machine may draw the whole slide in one frame, or make the entries only once the
  // drawer is open: then the drawer is closed and opened again, its entries made by then.
  bool sliding = false;
  for (int attempt = 0; attempt < 5 && !sliding; ++attempt) {
    Click(QStringLiteral("drawerButton"));
    ASSERT_TRUE(ProcessEventsUntil([&] {
      const qreal position = Drawer() ? Drawer()->property("position").toReal() : 0;
      sliding = position > 0 && position < 1 && Item(QString::fromLatin1(entry.entry));
      return sliding || position == 1;
    }));
    if (!sliding) {
      QMetaObject::invokeMethod(Drawer(), "close");
      ASSERT_TRUE(WaitDrawer(false));
      Settle();
    }
  }
  ASSERT_TRUE(sliding) << "the drawer was never seen sliding in with its entries";
  Click(QString::fromLatin1(entry.entry));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item(QString::fromLatin1(entry.page)) != nullptr; }));
  EXPECT_TRUE(WaitDrawer(false));
  Settle();
  EXPECT_FALSE(Drawer()->property("visible").toBool());
  Shot((std::string("home_drawer_beneath_") + entry.name).c_str());
  main_->holders().navigation().back();
  EXPECT_TRUE(WaitDrawer(true));
}

INSTANTIATE_TEST_SUITE_P(
    HomeScreen, DrawerEntryTest,
    ::testing::Values(PushingEntry{"sign_in", false, "drawerEntry_signIn", "signInPage"},
                      PushingEntry{"account", true, "drawerEntry_account", "accountPage"}),
    [](const auto& info) { return std::string(info.param.name); });

// After an earlier launch a signed-out user is offered the access-code dialog once the main
// column shows; its result reaches the controller, and a login is announced in a snack bar.
// The product name in the app bar, whole at every size the window allows and in every language:
// nothing cut, nothing under the buttons beside it.
TEST_F(HomeScreenTest, TheTitleIsWholeAtEverySizeInEveryLanguage) {
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  for (const QSize size : {QSize(360, 640), QSize(400, 700), QSize(550, 932)}) {
    view_->resize(size);
    for (const char* language : {"en", "ar", "ru", "fa"}) {
      ThemeController::instance().changeLanguage(QString::fromLatin1(language));
      Settle(300ms);
      QQuickItem* title = Item(QStringLiteral("homeTitle"));
      ASSERT_NE(title, nullptr);
      const std::string where =
          std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + language;
      EXPECT_EQ(title->property("text").toString(), "tovi-connect") << where;
      EXPECT_FALSE(title->property("truncated").toBool()) << where;
      EXPECT_LE(title->property("contentWidth").toReal(), title->width() + 0.5) << where;
      // The type as drawn, after any shrinking to fit.
      const QVariant font = title->property("fontInfo");
      const int drawn = font.canConvert<QJSValue>()
                            ? font.value<QJSValue>().property("pixelSize").toInt()
                            : font.toMap().value("pixelSize").toInt();
      EXPECT_GE(drawn, 13) << where;
      const QRectF name = SceneRect(title);
      const QRectF drawer = SceneRect(Item(QStringLiteral("drawerButton")));
      const QRectF settings = SceneRect(Item(QStringLiteral("settingsButton")));
      const bool rightToLeft = drawer.center().x() > settings.center().x();
      EXPECT_EQ(rightToLeft, std::string(language) == "ar" || std::string(language) == "fa");
      if (rightToLeft) {
        EXPECT_LE(name.right(), drawer.left()) << where;
        EXPECT_GE(name.left(), settings.right()) << where;
      } else {
        EXPECT_GE(name.left(), drawer.right()) << where;
        EXPECT_LE(name.right(), settings.left()) << where;
      }
      if (std::string(language) == "en" || std::string(language) == "fa") {
        Shot(("home_title_" + std::to_string(size.width()) + "_" + language).c_str());
      }
    }
  }
  ThemeController::instance().changeLanguage(QStringLiteral("en"));
}

// The signed-out drawer in a left-to-right language, once it has slid in: from the left, its
// sign-in entry and no logout.
TEST_F(HomeScreenTest, TheSignedOutDrawerInEnglishOpensFromTheLeft) {
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  Click(QStringLiteral("drawerButton"));
  ASSERT_TRUE(WaitDrawer(true));
  Settle();
  Shot("home_drawer_signed_out_en_light");
  EXPECT_NE(Item(QStringLiteral("drawerEntry_signIn")), nullptr);
  EXPECT_EQ(Item(QStringLiteral("drawerEntry_logout")), nullptr);
  EXPECT_EQ(SceneRect(Item(QStringLiteral("drawerHeader"))).left(), 0);
}

// Every text of the idle home, its filled buttons included, reads at its needed contrast in
// both themes, measured on the rendered pixels.
TEST_F(HomeScreenTest, EveryTextOfTheHomeReadsInBothThemes) {
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  Settle();
  for (const bool dark : {false, true}) {
    if (ThemeController::instance().dark() != dark) Click(QStringLiteral("themeToggle"));
    Settle();
    ASSERT_EQ(ThemeController::instance().dark(), dark);
    const QImage image = Shot(dark ? "home_contrast_en_dark" : "home_contrast_en_light");
    const std::vector<testing::MeasuredText> texts =
        testing::MeasureTexts(view_->contentItem(), image);
    // The connection time, the server card, the traffic cards and the premium button at least.
    EXPECT_GE(texts.size(), 6u);
    for (const std::string& failure : testing::ContrastFailures(view_->contentItem(), image)) {
      ADD_FAILURE() << (dark ? "dark: " : "light: ") << failure;
    }
  }
}

// The check itself: white on the dark theme's primary blue (the old "Upgrade Plan", 1.7:1) is
// found, the theme's own text colour on it passes, and large bold text needs only 3:1.
TEST(ContrastCheckTest, FindsTheUnreadableTextAndPassesTheReadableOne) {
  QFile file(gui->folder.filePath("Contrast.qml"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"(import QtQuick
Rectangle {
    width: 300; height: 160; color: "#9ECAFF"
    Text { objectName: "white"; x: 10; y: 10; text: "Upgrade Plan"; color: "white"; font.pixelSize: 14 }
    Text { objectName: "dark"; x: 10; y: 50; text: "Upgrade Plan"; color: "#003258"; font.pixelSize: 14 }
    Rectangle {
        y: 90; width: 300; height: 70; color: "#1E88E5"
        Text { objectName: "large"; x: 10; y: 10; text: "Large Bold"; color: "white"; font.pixelSize: 20; font.bold: true }
        Text { objectName: "small"; x: 10; y: 45; text: "Small hint"; color: "white"; font.pixelSize: 11 }
    }
}
)");
  file.close();
  QQuickView view;
  view.setSource(QUrl::fromLocalFile(file.fileName()));
  ASSERT_NE(view.rootObject(), nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ProcessEventsUntil([] { return false; }, 300ms);
  const QImage image = view.grabWindow();
  std::map<std::string, testing::MeasuredText> texts;
  for (const testing::MeasuredText& text : testing::MeasureTexts(view.contentItem(), image)) {
    texts[text.objectName.toStdString()] = text;
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_LT(texts["white"].ratio, 2.0) << texts["white"].describe();
  EXPECT_GT(texts["dark"].ratio, 6.5) << texts["dark"].describe();
  EXPECT_EQ(texts["large"].needed, 3.0);
  EXPECT_GE(texts["large"].ratio, 3.0) << texts["large"].describe();
  EXPECT_EQ(texts["small"].needed, 4.5);
  EXPECT_LT(texts["small"].ratio, 4.5) << texts["small"].describe();
  EXPECT_EQ(testing::ContrastFailures(view.contentItem(), image).size(), 2u);
}

TEST_F(HomeScreenTest, TheCodePromptOpensTheDialogAndALoginIsAnnounced) {
  preferences_->setValue(QStringLiteral("has_launched_before"), true);
  Start();
  ASSERT_TRUE(WaitForView(HomeController::View::Content));
  QObject* page = Find(view_->contentItem(), QStringLiteral("homePage"), true);
  ASSERT_NE(page, nullptr);
  QObject* dialog = page->findChild<QObject*>(QStringLiteral("codeLoginDialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(ProcessEventsUntil([&] { return dialog->property("opened").toBool(); }));
  EXPECT_TRUE(dialog->property("modal").toBool());

  // As the dialog ends: closed, then its result. The notice stays 200 ms at this scale.
  QMetaObject::invokeMethod(dialog, "close");
  ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog->property("visible").toBool(); }));
  QMetaObject::invokeMethod(dialog, "finished", Q_ARG(bool, true));
  QQuickItem* bar = nullptr;
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return (bar = Item(QStringLiteral("snackBar"))) != nullptr; }));
  const QImage image = Shot("home_snack_bar_en_light");
  QQuickItem* text = Item(QStringLiteral("snackBarText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), "Logged in successfully");
  // At the bottom edge, in the snack bar's colour.
  EXPECT_GT(SceneRect(bar).bottom(), kHeight - 2);
  EXPECT_TRUE(Near(image.pixelColor(4, kHeight - 4), AppTheme::light().snackBar))
      << image.pixelColor(4, kHeight - 4).name().toStdString();
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::testing::GuiProcess process(800, 1000, "app_home_screen_test");
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
