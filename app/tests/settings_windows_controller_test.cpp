// The per-application settings page's controller on the real connection holder (over the host's
// real "v2ray" bridge with scripted service replies): what each stored form shows, the programs
// the file dialog gives, OK and its failure, a read that failed (OK stays disabled, the user's
// list is not overwritten), and OK while connected restarting the tunnel with the new list.
#include "ui/settings/settings_windows_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "await_task.h"
#include "process_events.h"
#include "qt_print.h"
#include "screen_holders.h"
#include "services/apps_filter_settings.h"
#include "utils/json_value.h"
#include "utils/security_key.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::ProcessEventsUntil;
using testing::ScriptedVpnReply;

const QString kModeKey = QStringLiteral("apps_filter_mode");
const QString kProgramsKey = QStringLiteral("selected_apps");
const QString kTool = QStringLiteral(R"(C:\Apps\Tool.exe)");
const QString kGame = QStringLiteral(R"(D:\Games\Game.EXE)");

using testing::Scrambled;
using testing::ScrambledList;

class SettingsWindowsControllerTest : public ::testing::Test {
 protected:
  SettingsWindowsControllerTest() { holders_.navigation.push(QString::fromLatin1(kSettingsRoute)); }

  std::unique_ptr<SettingsWindowsController> Page() {
    auto page = std::make_unique<SettingsWindowsController>();
    page->setVpn(holders_.vpn.get());
    page->setSnackBars(&holders_.snackBars);
    page->setNavigation(&holders_.navigation);
    page->setTheme(&holders_.theme);
    page->setConsole([this](const QString& line) { console_ << line; });
    return page;
  }

  std::unique_ptr<SettingsWindowsController> LoadedPage() {
    auto page = Page();
    page->start();
    EXPECT_TRUE(page->isLoading());
    EXPECT_FALSE(page->canSave());
    EXPECT_TRUE(ProcessEventsUntil([&] { return !page->isLoading(); }));
    return page;
  }

  void Store(const QString& mode, const QStringList& programs) {
    holders_.preferences->values.insert(kModeKey, Scrambled(mode));
    holders_.preferences->values.insert(kProgramsKey, ScrambledList(programs));
  }

  QString StoredMode() const {
    return SecurityKey::decodeWithKey(holders_.preferences->values.value(kModeKey).toString());
  }
  QStringList StoredPrograms() const {
    QStringList programs;
    const Json list = parseJson(
        SecurityKey::decodeWithKey(holders_.preferences->values.value(kProgramsKey).toString()));
    for (const Json& item : list) programs << toQString(item.get<std::string>());
    return programs;
  }

  testing::ScreenHolders holders_;
  QStringList console_;
};

struct LoadCase {
  const char* name;
  QVariant mode;      // invalid: not stored
  QVariant programs;  // invalid: not stored
  const char* shownMode;
  QStringList shownPrograms;
};

TEST_F(SettingsWindowsControllerTest, ThePageShowsTheStoredSettingsAsTheyReadBack) {
  const QVariant none;
  const std::vector<LoadCase> cases = {
      {"nothing stored", none, none, "allow", {}},
      {"disallow", Scrambled("disallow"), ScrambledList({kTool}), "disallow", {kTool}},
      {"plain block with blanks, any case", QStringLiteral(" BLOCK "), none, "disallow", {}},
      {"scrambled Block", Scrambled(" Block "), none, "disallow", {}},
      {"another word", Scrambled("deny"), none, "allow", {}},
      {"programs trimmed, other files dropped, each once",
       Scrambled("allow"),
       ScrambledList({"  " + kGame + " ", R"(C:\notes.txt)", kTool, kTool, R"(C:\Apps\tool.exe)"}),
       "allow",
       {kGame, kTool, R"(C:\Apps\tool.exe)"}},
      {"programs unreadable", Scrambled("disallow"), QStringLiteral("not a list"), "disallow", {}},
  };
  for (const LoadCase& test : cases) {
    SCOPED_TRACE(test.name);
    holders_.preferences->values.remove(kModeKey);
    holders_.preferences->values.remove(kProgramsKey);
    if (test.mode.isValid()) holders_.preferences->values.insert(kModeKey, test.mode);
    if (test.programs.isValid()) holders_.preferences->values.insert(kProgramsKey, test.programs);

    auto page = LoadedPage();
    EXPECT_EQ(page->mode(), test.shownMode);
    EXPECT_EQ(page->selectedPaths(), test.shownPrograms);
    // A value lost to this program can be saved over.
    EXPECT_TRUE(page->canSave());
    EXPECT_EQ(page->loadError(), "");
  }
  EXPECT_TRUE(console_.isEmpty());
}

// The rows: the file name after the last backslash or slash, and the full path.
TEST_F(SettingsWindowsControllerTest, RowsNameTheFileAndItsPath) {
  Store(QStringLiteral("allow"), {kTool, QStringLiteral("/opt/app/run.exe")});
  auto page = LoadedPage();
  const QVariantList rows = page->programs();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value("name").toString(), "Tool.exe");
  EXPECT_EQ(rows[0].toMap().value("path").toString(), kTool);
  EXPECT_EQ(rows[1].toMap().value("name").toString(), "run.exe");
  EXPECT_EQ(SettingsWindowsController::fileName(QStringLiteral(R"(C:\a/b\c.exe)")), "c.exe");
}

struct PickCase {
  const char* name;
  QString picked;
  QStringList listAfter;
  QString fieldAfter;
};

TEST_F(SettingsWindowsControllerTest, APickedProgramJoinsTheListOnceWhateverItsCase) {
  const std::vector<PickCase> cases = {
      {"new, trimmed", "  " + kGame + "  ", {kTool, kGame}, kGame},
      {"listed with another case",
       QStringLiteral(R"(c:\apps\TOOL.EXE)"),
       {kTool},
       QStringLiteral(R"(c:\apps\TOOL.EXE)")},
      {"not a program", QStringLiteral(R"(C:\Apps\readme.txt)"), {kTool}, kTool},
      {"ends in exe without the dot", QStringLiteral(R"(C:\Apps\notexe)"), {kTool}, kTool},
      {"blank", QStringLiteral("  "), {kTool}, kTool},
  };
  for (const PickCase& test : cases) {
    SCOPED_TRACE(test.name);
    Store(QStringLiteral("allow"), {kTool});
    auto page = LoadedPage();
    // Already listed: only the field shows it.
    page->pickPath(kTool);
    ASSERT_EQ(page->pathText(), kTool);
    ASSERT_EQ(page->selectedPaths(), QStringList{kTool});

    page->pickPath(test.picked);
    EXPECT_EQ(page->selectedPaths(), test.listAfter);
    EXPECT_EQ(page->pathText(), test.fieldAfter);
    // Nothing is stored before OK.
    EXPECT_EQ(StoredPrograms(), QStringList{kTool});
  }
}

// The dialog's answer: a local file gives its path in the system's own separators; a file that
// is not on this computer is a browse failure, shown as a snack bar.
TEST_F(SettingsWindowsControllerTest, TheDialogsFileAndItsFailure) {
  auto page = LoadedPage();
  page->pickFile(QUrl::fromLocalFile(QStringLiteral("/opt/App/App.exe")));
  EXPECT_EQ(page->selectedPaths(), QStringList{"/opt/App/App.exe"});
  page->pickFile(QUrl());
  EXPECT_EQ(page->selectedPaths(), QStringList{"/opt/App/App.exe"});
  EXPECT_FALSE(holders_.snackBars.visible());

  page->pickFile(QUrl(QStringLiteral("https://example.com/App.exe")));
  // Each reason isolated from the text before it, so a right-to-left screen keeps their order.
  EXPECT_EQ(holders_.snackBars.text(),
            "Browse failed: \u2068The chosen file is not on this computer: "
            "\u2068https://example.com/App.exe\u2069\u2069");
  holders_.snackBars.dismiss();
  holders_.theme.changeLanguage(QStringLiteral("ru"));
  page->pickFile(QUrl(QStringLiteral("https://example.com/App.exe")));
  EXPECT_EQ(holders_.snackBars.text(),
            QString::fromUtf8("Ошибка выбора файла: \u2068Выбранный файл находится не на этом "
                              "компьютере: \u2068https://example.com/App.exe\u2069\u2069"));
  EXPECT_EQ(page->selectedPaths(), QStringList{"/opt/App/App.exe"});
}

// OK stores the mode and the list as shown (also an empty list), says so and closes the page.
TEST_F(SettingsWindowsControllerTest, OkStoresWhatThePageShowsAndClosesIt) {
  Store(QStringLiteral("allow"), {kTool, kGame});
  auto page = LoadedPage();
  page->setMode(QStringLiteral("disallow"));
  page->removePath(kTool);
  Await(page->_saveSettings());

  EXPECT_EQ(StoredMode(), "disallow");
  EXPECT_EQ(StoredPrograms(), QStringList{kGame});
  EXPECT_EQ(holders_.vpn->appsFilterMode(), "disallow");
  EXPECT_EQ(holders_.vpn->selectedApps(), QStringList{kGame});
  EXPECT_EQ(holders_.snackBars.text(), "Settings saved. Reconnect VPN to apply changes.");
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
  EXPECT_FALSE(page->isSaving());
  // No tunnel ran: nothing restarted.
  EXPECT_TRUE(holders_.host.methods().isEmpty());

  holders_.navigation.push(QString::fromLatin1(kSettingsRoute));
  auto again = LoadedPage();
  again->removePath(kGame);
  Await(again->_saveSettings());
  EXPECT_EQ(StoredMode(), "disallow");
  EXPECT_EQ(StoredPrograms(), QStringList{});
}

TEST_F(SettingsWindowsControllerTest, LeavingWithoutOkKeepsTheStoredList) {
  Store(QStringLiteral("allow"), {kTool});
  const int writes = holders_.preferences->writes;
  {
    auto page = LoadedPage();
    page->removePath(kTool);
    page->setMode(QStringLiteral("disallow"));
  }
  EXPECT_EQ(holders_.preferences->writes, writes);
  EXPECT_EQ(StoredPrograms(), QStringList{kTool});
  EXPECT_EQ(StoredMode(), "allow");
}

TEST_F(SettingsWindowsControllerTest, ASaveThatFailsSaysWhyAndThePageStays) {
  auto page = LoadedPage();
  page->pickPath(kTool);
  holders_.preferences->failWrites = true;
  Await(page->_saveSettings());

  EXPECT_EQ(holders_.snackBars.text(),
            "Save failed: \u2068The preferences could not be written\u2069");
  EXPECT_EQ(holders_.navigation.routeNames(), (QStringList{"/", "settings"}));
  EXPECT_FALSE(page->isSaving());
  EXPECT_TRUE(page->canSave());
  EXPECT_EQ(page->selectedPaths(), QStringList{kTool});
}

// The store cannot be read: the page shows the defaults, the console says why, the page says so
// in the user's language, and OK stays disabled, so that the defaults are not stored over the
// user's list.
TEST_F(SettingsWindowsControllerTest, AFailedReadKeepsOkDisabledAndTheUsersListStored) {
  Store(QStringLiteral("disallow"), {kTool, kGame});
  holders_.theme.changeLanguage(QStringLiteral("fa"));
  holders_.preferences->failReads = true;
  auto page = LoadedPage();
  holders_.preferences->failReads = false;

  EXPECT_EQ(page->mode(), "allow");
  EXPECT_TRUE(page->selectedPaths().isEmpty());
  const QString line =
      QString::fromUtf8("خطای بارگذاری تنظیمات ویندوز: The preferences could not be read");
  EXPECT_EQ(console_, QStringList{line});
  EXPECT_EQ(page->loadError(),
            QString::fromUtf8("تنظیمات ذخیره\u200cشده شما خوانده نشد. تا زمانی که برنامه دوباره "
                              "بتواند آن\u200cها را بخواند، بدون تغییر می\u200cمانند."));
  EXPECT_FALSE(page->canSave());

  const int writes = holders_.preferences->writes;
  page->pickPath(kGame);
  Await(page->_saveSettings());
  EXPECT_EQ(holders_.preferences->writes, writes);
  EXPECT_EQ(StoredMode(), "disallow");
  EXPECT_EQ(StoredPrograms(), (QStringList{kTool, kGame}));
  EXPECT_FALSE(holders_.snackBars.visible());
  EXPECT_EQ(holders_.navigation.routeNames(), (QStringList{"/", "settings"}));
}

// OK while a tunnel is connected: the spinner lasts until the tunnel was stopped and started
// again, and the service's new start carries the new list.
TEST_F(SettingsWindowsControllerTest, OkWhileConnectedRestartsTheTunnelWithTheNewList) {
  holders_.ScriptPlainReplies();
  holders_.host.script(QStringLiteral("isRunning"),
                       {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});
  Await(holders_.vpn->loadFastestServer());
  std::shared_ptr<VpnServer> server = holders_.vpn->currentServer();
  ASSERT_NE(server, nullptr);
  Await(holders_.vpn->startVpn(std::nullopt, server));
  ASSERT_EQ(holders_.vpn->viewState(), VpnViewState::connected)
      << holders_.vpn->errorText().toStdString();
  const qsizetype before = holders_.host.requests().size();
  holders_.host.script(
      QStringLiteral("isRunning"),
      {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});

  auto page = LoadedPage();
  page->pickPath(kGame);
  page->setMode(QStringLiteral("disallow"));
  QCoro::Task<void> save = page->_saveSettings();
  // The spinner, with OK disabled, until the restart has ended.
  EXPECT_TRUE(page->isSaving());
  EXPECT_FALSE(page->canSave());
  bool savingWhileDown = false;
  QObject::connect(holders_.vpn.get(), &VpnProvider::viewStateChanged, [&] {
    if (holders_.vpn->viewState() == VpnViewState::idle) savingWhileDown = page->isSaving();
  });
  Await(std::move(save));

  EXPECT_TRUE(savingWhileDown);
  EXPECT_FALSE(page->isSaving());
  EXPECT_EQ(holders_.vpn->viewState(), VpnViewState::connected);
  QStringList restart;
  std::vector<nlohmann::json> starts;
  const std::vector<testing::SentVpnRequest> requests = holders_.host.requests();
  for (std::size_t at = before; at < requests.size(); ++at) {
    if (requests[at].method == "logConnectionProbe") continue;
    restart << requests[at].method;
    if (requests[at].method == "start") starts.push_back(requests[at].args);
  }
  EXPECT_EQ(restart.mid(0, 2), (QStringList{"stop", "isRunning"}));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["apps_filter_mode"], "disallow");
  EXPECT_EQ(starts[0]["selected_apps"], nlohmann::json::array({toStdString(kGame)}));
  EXPECT_EQ(StoredPrograms(), QStringList{kGame});
  EXPECT_EQ(holders_.snackBars.text(), "Settings saved. Reconnect VPN to apply changes.");
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
}

}  // namespace
}  // namespace tovi::app
