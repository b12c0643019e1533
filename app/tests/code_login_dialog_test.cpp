// The access-code dialog's controller over the real session, connection and backend-data
// holders against the fake backend: the code trimmed and checked before any request, the
// sign-in's outcomes under the field or as the dialog's result, the buttons while a sign-in or
// Get Key runs, Later, and a dialog that goes while its operations run.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "key_holders.h"
#include "l10n/app_localizations.h"
#include "link_recorder.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "ui/code_login/code_login_controller.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tools::FakeReply;

constexpr TimeScale kFast{0.05};
constexpr char kLoginPath[] = "/api/login_by_code";
constexpr char kLinkPath[] = "/api/settings/telegram-url";
constexpr char kEmptyCode[] = "Please enter your code";

class RecordingSink : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override { errors.push_back(error); }
  std::vector<std::exception_ptr> errors;
};

class CodeLoginDialogTest : public ::testing::Test {
 protected:
  CodeLoginDialogTest() {
    // A tunnel already up: Get Key's temporary start answers at once.
    holders_.vpn->_setVpnRunning(true);
    holders_.vpn->_setState(VpnViewState::connected);
    dialog_ = Dialog();
  }

  std::unique_ptr<CodeLoginController> Dialog() {
    auto dialog = std::make_unique<CodeLoginController>();
    dialog->setAuth(holders_.auth.get());
    dialog->setVpn(holders_.vpn.get());
    dialog->setApi(&holders_.api);
    dialog->setTheme(&holders_.theme);
    dialog->setErrorSink(sink_);
    return dialog;
  }

  // The codes the backend received, in order.
  std::vector<std::string> SentCodes() const {
    std::vector<std::string> codes;
    for (const tools::RecordedRequest& request : holders_.backend.Requests("POST", kLoginPath)) {
      codes.push_back(nlohmann::json::parse(request.body).value("code", std::string()));
    }
    return codes;
  }

  testing::KeyHolders holders_{kFast};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  testing::LinkRecorder urls_;
  std::unique_ptr<CodeLoginController> dialog_;
};

TEST_F(CodeLoginDialogTest, CodeIsTrimmedAndABlankOneMakesNoRequest) {
  struct Case {
    const char* typed;
    // None: "Please enter your code" and no request.
    const char* sent;
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"\t\n \r", nullptr},
      // No-break space, ideographic space, byte-order mark.
      {"\u00A0\u3000\uFEFF", nullptr},
      {"DEMO-1111", "DEMO-1111"},
      {"  DEMO-1111 ", "DEMO-1111"},
      {"\t\u00A0DEMO-1111\n\uFEFF", "DEMO-1111"},
      // Blanks inside stay.
      {" AB C1 ", "AB C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    holders_.backend.ClearRequests();
    dialog_ = Dialog();
    QSignalSpy finished(dialog_.get(), &CodeLoginController::finished);
    Await(dialog_->_submit(QString::fromUtf8(c.typed)));
    if (!c.sent) {
      EXPECT_EQ(dialog_->errorText(), kEmptyCode);
      EXPECT_TRUE(SentCodes().empty());
      EXPECT_FALSE(dialog_->submitting());
      EXPECT_EQ(finished.count(), 0);
    } else {
      EXPECT_EQ(SentCodes(), (std::vector<std::string>{c.sent}));
    }
    if (holders_.auth->isAuthenticated()) Await(holders_.auth->signout());
  }
}

TEST_F(CodeLoginDialogTest, SignInOutcomes) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;  // none: the demo's own answer
    bool offline;
    const char* code;
    // Empty: the dialog finishes with true.
    const char* shown;
  };
  const Case cases[] = {
      {"accepted", std::nullopt, false, "DEMO-2222", ""},
      {"refused", std::nullopt, false, "WRONG-1", "The access code is incorrect or expired."},
      {"server's own refusal", FakeReply{401, R"({"message":"This code was already used."})"},
       false, "USED-1", "This code was already used."},
      {"answer without tokens", FakeReply{200, R"({"accessToken":"a","expiresInMinutes":5})"},
       false, "CODE-1", "Something went wrong. Please wait and try again."},
      {"offline", std::nullopt, true, "DEMO-1111", "There is no internet connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holders_.backend.ClearRoutes();
    tools::InstallDemo(holders_.backend);
    if (c.reply) holders_.backend.SetReply("POST", kLoginPath, *c.reply);
    holders_.preferences->values.clear();
    if (c.offline) {
      holders_.auth = std::make_unique<AuthProvider>(
          holders_.preferences, std::make_shared<testing::MemorySecureStore>(),
          holders_.identity.channel,
          QUrl(QStringLiteral("https://127.0.0.1:%1").arg(testing::ClosedPort())),
          std::make_shared<testing::FakeNetworkService>(false), kFast);
    }
    dialog_ = Dialog();
    QSignalSpy finished(dialog_.get(), &CodeLoginController::finished);
    dialog_->submit(QString::fromLatin1(c.code));
    EXPECT_TRUE(dialog_->submitting());
    ASSERT_TRUE(
        testing::WaitUntil([&] { return finished.count() > 0 || !dialog_->submitting(); }, 10s));
    if (*c.shown == '\0') {
      ASSERT_EQ(finished.count(), 1);
      EXPECT_TRUE(finished[0][0].toBool());
      EXPECT_TRUE(holders_.auth->isAuthenticated());
      EXPECT_FALSE(holders_.auth->shouldShowCodePrompt());
      // Stays until the dialog is gone.
      EXPECT_TRUE(dialog_->submitting());
      EXPECT_EQ(dialog_->errorText(), "");
      Await(holders_.auth->signout());
    } else {
      EXPECT_EQ(finished.count(), 0);
      EXPECT_EQ(dialog_->errorText(), c.shown);
      EXPECT_TRUE(dialog_->okEnabled());
      EXPECT_TRUE(dialog_->laterEnabled());
      EXPECT_TRUE(dialog_->getKeyEnabled());
      EXPECT_FALSE(holders_.auth->isAuthenticated());
    }
  }
}

TEST_F(CodeLoginDialogTest, WhileSigningInEveryButtonIsDisabledAndASecondOkSendsNothing) {
  holders_.backend.SetReply(
      "POST", kLoginPath,
      FakeReply{401, R"({"message":"The access code is incorrect or expired."})",
                "application/json", 400ms});
  // An earlier message goes when the sign-in starts.
  Await(dialog_->_submit(QStringLiteral(" ")));
  ASSERT_EQ(dialog_->errorText(), kEmptyCode);
  dialog_->submit(QStringLiteral("CODE-1"));
  EXPECT_EQ(dialog_->errorText(), "");
  EXPECT_FALSE(dialog_->okEnabled());
  EXPECT_FALSE(dialog_->laterEnabled());
  EXPECT_FALSE(dialog_->getKeyEnabled());
  dialog_->submit(QStringLiteral("CODE-2"));
  dialog_->later();
  ASSERT_TRUE(testing::WaitUntil([&] { return !dialog_->submitting(); }));
  EXPECT_EQ(SentCodes(), (std::vector<std::string>{"CODE-1"}));
  EXPECT_EQ(dialog_->errorText(), "The access code is incorrect or expired.");
  // Later was ignored: the prompt was not marked.
  EXPECT_FALSE(holders_.preferences->values.contains(QStringLiteral("code_prompt_shown")));
}

TEST_F(CodeLoginDialogTest, LaterMarksThePromptAndFinishesWithFalse) {
  // Not the first start: the prompt would be offered.
  ASSERT_FALSE(holders_.auth->shouldShowCodePrompt());
  ASSERT_TRUE(holders_.auth->shouldShowCodePrompt());
  QSignalSpy finished(dialog_.get(), &CodeLoginController::finished);
  dialog_->later();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished[0][0].toBool());
  EXPECT_FALSE(holders_.auth->shouldShowCodePrompt());
  EXPECT_TRUE(SentCodes().empty());
}

TEST_F(CodeLoginDialogTest, GetKeyOpensTheLinkOnceAndLeavesOkAndLaterUsable) {
  holders_.backend.SetReply(
      "GET", kLinkPath,
      FakeReply{200, R"({"url":"https://t.me/tovi_connect_demo"})", "application/json", 300ms});
  // The link request's own limit at full scale (8 s): shrunk to 400 ms it raced the 300 ms
  // answer, and on a loaded machine the default link was opened in place of the backend's.
  ApiProvider api{[this] {
    return std::make_shared<ApiService>(holders_.session.auth, holders_.session.online);
  }};
  dialog_->setApi(&api);
  dialog_->openKeyLink();
  EXPECT_TRUE(dialog_->openingKeyLink());
  EXPECT_FALSE(dialog_->getKeyEnabled());
  EXPECT_TRUE(dialog_->okEnabled());
  EXPECT_TRUE(dialog_->laterEnabled());
  dialog_->openKeyLink();
  ASSERT_TRUE(testing::WaitUntil([&] { return !dialog_->openingKeyLink(); }));
  EXPECT_EQ(urls_.links,
            (std::vector<QUrl>{QUrl(QStringLiteral("https://t.me/tovi_connect_demo"))}));
  EXPECT_TRUE(dialog_->getKeyEnabled());
  EXPECT_EQ(dialog_->errorText(), "");
  EXPECT_TRUE(sink_->errors.empty());
  // The tunnel that was already up is left alone.
  EXPECT_EQ(holders_.vpn->viewState(), VpnViewState::connected);
}

TEST_F(CodeLoginDialogTest, GetKeyFailureEnablesTheButtonAgainAndReachesTheErrorHooks) {
  holders_.vpn.reset();
  dialog_->openKeyLink();
  ASSERT_TRUE(testing::WaitUntil([&] { return !sink_->errors.empty(); }));
  EXPECT_FALSE(dialog_->openingKeyLink());
  EXPECT_TRUE(dialog_->getKeyEnabled());
  EXPECT_EQ(dialog_->errorText(), "");
  EXPECT_TRUE(urls_.links.empty());
}

TEST_F(CodeLoginDialogTest, DialogThatGoesMidSignInFinishesNothing) {
  holders_.backend.SetReply("POST", kLoginPath,
                            FakeReply{401, R"({"message":"no"})", "application/json", 300ms});
  QCoro::Task<void> submit = dialog_->_submit(QStringLiteral("CODE-1"));
  ASSERT_TRUE(dialog_->submitting());
  dialog_.reset();
  Await(std::move(submit));
  EXPECT_EQ(SentCodes().size(), 1u);
}

// The home keeps one dialog and shows it again: a showing starts clean, and what the one before
// started no longer reaches it.
TEST_F(CodeLoginDialogTest, AnswerOfAnEndedShowingIsDropped) {
  holders_.backend.SetReply("POST", kLoginPath,
                            FakeReply{401, R"({"message":"no"})", "application/json", 300ms});
  QSignalSpy finished(dialog_.get(), &CodeLoginController::finished);
  dialog_->begin();
  QCoro::Task<void> submit = dialog_->_submit(QStringLiteral("CODE-1"));
  ASSERT_TRUE(dialog_->submitting());
  dialog_->end();
  dialog_->begin();
  EXPECT_FALSE(dialog_->submitting());
  Await(std::move(submit));
  EXPECT_EQ(SentCodes().size(), 1u);
  EXPECT_EQ(dialog_->errorText(), "");
  EXPECT_FALSE(dialog_->submitting());
  EXPECT_EQ(finished.count(), 0);
  // The new showing works as the first did.
  Await(dialog_->_submit(QStringLiteral("CODE-2")));
  EXPECT_EQ(dialog_->errorText(), "no");
}

TEST_F(CodeLoginDialogTest, EmptyCodeMessageAndMirroringFollowTheLanguage) {
  for (const char* language : {"en", "ar", "ru", "fa"}) {
    holders_.theme.changeLanguage(QString::fromLatin1(language));
    Await(dialog_->_submit(QString()));
    EXPECT_EQ(dialog_->errorText(), lookupAppLocalizations(QString::fromLatin1(language))
                                        .text(QStringLiteral("pleaseEnterYourCode")));
    EXPECT_EQ(dialog_->rightToLeft(),
              QString::fromLatin1(language) == "ar" || QString::fromLatin1(language) == "fa")
        << language;
  }
}

}  // namespace
}  // namespace tovi::app
