// The sign-in page's controller on the real holders: the session against the demo fake backend,
// the temporary tunnel over the host's real "v2ray" bridge with scripted replies, the snack bars
// and the navigation. The system's URL handler is replaced by a recorder.
#include "ui/sign_in/sign_in_controller.h"

#include <QDesktopServices>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "await_task.h"
#include "link_recorder.h"
#include "process_events.h"
#include "qt_print.h"
#include "screen_holders.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::LinkRecorder;
using testing::ProcessEventsUntil;
using testing::ScriptedVpnReply;

constexpr char kLoginPath[] = "/api/login_by_code";
constexpr char kEnterYourCode[] = "Enter your code";
constexpr char kWrongCode[] = "The access code is incorrect or expired.";
constexpr char kKeyNotice[] = "The VPN will start for 10 minutes to let you get the code.";

class SignInControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<SignInController> Page() {
    auto page = std::make_unique<SignInController>();
    page->setAuth(&holders_.auth);
    page->setVpn(holders_.vpn.get());
    page->setApi(&holders_.api);
    page->setSnackBars(&holders_.snackBars);
    page->setNavigation(&holders_.navigation);
    page->setTheme(&holders_.theme);
    return page;
  }

  std::vector<std::string> SentCodes() const {
    std::vector<std::string> codes;
    for (const tools::RecordedRequest& request : holders_.backend.Requests("POST", kLoginPath)) {
      codes.push_back(Json::parse(request.body).value("code", ""));
    }
    return codes;
  }

  // The sign-in page on top of the home screen, as the drawer opens it.
  void OpenedFromHome() { holders_.navigation.push(QString::fromLatin1(kSignInRoute)); }

  // Notices hide at their own times: at the holders' 200 ms a loaded machine's start of the
  // temporary tunnel outlasted the key notice the cases read.
  testing::ScreenHolders holders_{TimeScale{}};
};

struct SubmitCase {
  const char* name;
  QString typed;
  // Empty: no request.
  std::string sent;
  const char* fieldError;
  const char* errorBox;
  bool signedIn;
};

TEST_F(SignInControllerTest, TheKeyIsCheckedOnSubmitAndSentTrimmed) {
  const std::vector<SubmitCase> cases = {
      {"empty", QString(), "", kEnterYourCode, "", false},
      {"blanks only", QStringLiteral("   "), "", kEnterYourCode, "", false},
      {"tabs and line breaks", QStringLiteral("\t\n "), "", kEnterYourCode, "", false},
      {"blanks around", QStringLiteral("  DEMO-1111 \t"), "DEMO-1111", "", "", true},
      {"inner blank kept", QStringLiteral(" DEMO 1111 "), "DEMO 1111", "", kWrongCode, false},
      {"refused", QStringLiteral("WRONG"), "WRONG", "", kWrongCode, false},
  };
  for (const SubmitCase& test : cases) {
    SCOPED_TRACE(test.name);
    holders_.backend.ClearRequests();
    Await(holders_.auth.signout());
    OpenedFromHome();
    const quint64 homeKey = holders_.navigation.stack().front().key;
    auto page = Page();

    Await(page->_submitCodeLogin(test.typed));

    const std::vector<std::string> sent = SentCodes();
    if (test.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{test.sent});
    }
    EXPECT_EQ(page->fieldError(), test.fieldError);
    EXPECT_EQ(page->errorText(), test.errorBox);
    EXPECT_EQ(holders_.auth.isAuthenticated(), test.signedIn);
    if (test.signedIn) {
      // A new home screen alone: no way back to the sign-in page nor to the old home.
      EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
      EXPECT_NE(holders_.navigation.stack().front().key, homeKey);
    } else {
      EXPECT_EQ(holders_.navigation.routeNames(), (QStringList{"/", "signIn"}));
      holders_.navigation.back();
    }
  }
}

// The error box stays through a submit that fails the check, and goes at the next one that
// passes it; the field keeps its own message until then.
TEST_F(SignInControllerTest, TheErrorBoxStaysUntilTheNextSubmitThatPassesTheCheck) {
  OpenedFromHome();
  auto page = Page();
  Await(page->_submitCodeLogin(QStringLiteral("WRONG")));
  ASSERT_EQ(page->errorText(), kWrongCode);

  Await(page->_submitCodeLogin(QStringLiteral("  ")));
  EXPECT_EQ(page->errorText(), kWrongCode);
  EXPECT_EQ(page->fieldError(), kEnterYourCode);

  tools::FakeReply failing{500, "{}"};
  failing.delay = 300ms;
  holders_.backend.SetReply("POST", kLoginPath, failing);
  bool cleared = false;
  QObject::connect(page.get(), &SignInController::errorTextChanged,
                   [&] { cleared = cleared || page->errorText().isEmpty(); });
  Await(page->_submitCodeLogin(QStringLiteral("DEMO-2222")));
  EXPECT_TRUE(cleared);
  EXPECT_EQ(page->fieldError(), "");
  EXPECT_EQ(page->errorText(), "The authentication server returned HTTP 500.");
}

// The page leaves while the sign-in runs: nothing navigates, yet the session holder finishes
// and the accepted key signs the user in.
TEST_F(SignInControllerTest, LeavingDuringTheSignInNavigatesNowhereButTheSessionFinishes) {
  OpenedFromHome();
  holders_.backend.SetHandler("POST", kLoginPath, [](const tools::RecordedRequest&) {
    tools::FakeReply reply{200, R"({"accessToken":"a","refreshToken":"r","expiresInMinutes":60,
      "user":{"id":1,"uuid":"5f0c6c1e-1111-4a2b-9c3d-4e5f6a7b8c9d","name":"Demo"}})"};
    reply.delay = 300ms;
    return reply;
  });
  auto page = Page();
  page->submitCodeLogin(QStringLiteral("DEMO-1111"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return holders_.auth.isLoading(); }));
  holders_.navigation.back();
  page.reset();

  ASSERT_TRUE(ProcessEventsUntil([&] { return !holders_.auth.isLoading(); }));
  EXPECT_TRUE(holders_.auth.isAuthenticated());
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
}

TEST_F(SignInControllerTest, BackPopsThePageOrPutsAHomeScreenInItsPlace) {
  OpenedFromHome();
  auto page = Page();
  page->goBack();
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});

  // The page as the only route.
  holders_.navigation.replace(QString::fromLatin1(kSignInRoute));
  const quint64 before = holders_.navigation.stack().back().key;
  page->goBack();
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
  EXPECT_NE(holders_.navigation.stack().back().key, before);
}

// A tunnel already up: the temporary session answers at once and the backend's link opens;
// the busy state lasts the whole run and the notice is shown for five seconds.
TEST_F(SignInControllerTest, GetKeyWithTheTunnelUpOpensTheLink) {
  auto server = std::make_shared<VpnServer>();
  server->id = 1;
  server->host = QStringLiteral("192.0.2.1");
  holders_.vpn->_setCurrentServer(server);
  holders_.vpn->_setVpnRunning(true);
  holders_.vpn->_setState(VpnViewState::connected);
  LinkRecorder recorder;
  auto page = Page();
  std::vector<bool> busy;
  QObject::connect(page.get(), &SignInController::isOpeningKeyLinkChanged,
                   [&] { busy.push_back(page->isOpeningKeyLink()); });

  QCoro::Task<void> run = page->_openTelegramKeyLink();
  EXPECT_TRUE(page->isOpeningKeyLink());
  EXPECT_EQ(holders_.snackBars.text(), kKeyNotice);
  EXPECT_TRUE(holders_.snackBars.floating());
  // A second tap while it runs does nothing.
  Await(page->_openTelegramKeyLink());
  Await(std::move(run));

  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  ASSERT_EQ(recorder.links.size(), 1u);
  EXPECT_EQ(recorder.links[0], QUrl("https://t.me/tovi_connect_demo"));
  EXPECT_TRUE(holders_.host.methods().isEmpty());
}

// No server can be had: the holder's error, behind the notice; the link does not open.
TEST_F(SignInControllerTest, GetKeyWhoseTunnelDoesNotStartQueuesTheErrorBehindTheNotice) {
  holders_.backend.SetReply("GET", "/api/vpn/servers", tools::FakeReply{200, R"({"servers":[]})"});
  LinkRecorder recorder;
  SnackBar earlier;
  earlier.text = QStringLiteral("earlier notice");
  holders_.snackBars.show(earlier);
  auto page = Page();
  Await(page->_openTelegramKeyLink());

  EXPECT_FALSE(page->isOpeningKeyLink());
  EXPECT_TRUE(recorder.links.empty());
  // The notice replaced the earlier one at once; the failure waits behind it.
  ASSERT_TRUE(holders_.snackBars.visible());
  EXPECT_EQ(holders_.snackBars.text(), kKeyNotice);
  EXPECT_EQ(holders_.snackBars.waiting(), 1);
  holders_.snackBars.dismiss();
  EXPECT_EQ(holders_.snackBars.text(), holders_.vpn->errorText().trimmed());
  EXPECT_EQ(holders_.snackBars.text(), "No VPN server is available.");
}

// A link that does not open: "Could not open Telegram." behind the notice; the tunnel stays.
TEST_F(SignInControllerTest, GetKeyWhoseLinkDoesNotOpenSaysSo) {
  holders_.vpn->_setVpnRunning(true);
  // A handler the call cannot reach: the system answers that the link did not open.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &holders_.api, "noSuchHandler");
  auto page = Page();
  Await(page->_openTelegramKeyLink());
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

  EXPECT_EQ(holders_.snackBars.text(), kKeyNotice);
  holders_.snackBars.dismiss();
  EXPECT_EQ(holders_.snackBars.text(), "Could not open Telegram.");
  EXPECT_TRUE(holders_.vpn->isVpnRunning());
}

// The page leaves before the temporary tunnel is up: the start goes on, the link is not
// opened and nothing more is shown.
TEST_F(SignInControllerTest, LeavingBeforeTheTunnelIsUpOpensNoLink) {
  holders_.ScriptPlainReplies();
  holders_.host.script(QStringLiteral("isRunning"),
                       {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true, 100ms)});
  LinkRecorder recorder;
  auto page = Page();
  page->openTelegramKeyLink();
  ASSERT_TRUE(holders_.host.waitForRequests(1));
  page.reset();
  holders_.snackBars.dismiss();

  ASSERT_TRUE(
      ProcessEventsUntil([&] { return holders_.vpn->viewState() == VpnViewState::connected; }, 10s))
      << holders_.vpn->errorText().toStdString() << " "
      << VpnProvider::toString(holders_.vpn->viewState()).toStdString() << " "
      << holders_.host.methods().join(' ').toStdString();
  ProcessEventsUntil([] { return false; }, 300ms);
  EXPECT_TRUE(recorder.links.empty());
  EXPECT_FALSE(holders_.snackBars.visible());
  EXPECT_TRUE(holders_.vpn->tempSessionActive());
}

}  // namespace
}  // namespace tovi::app
