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
#include "l10n/app_localizations.h"
#include "light_color_scheme.h"
#include "link_recorder.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "theme/theme_controller.h"
#include "tovi/channel/channel_messenger.h"
#include "ui/code_login/code_login_controller.h"
#include "vpn_test_parts.h"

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
    tools::InstallDemo(backend_);
    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kFast);
    parts.preferences = std::make_shared<testing::MemoryPreferencesStore>();
    parts.apiService = session_.Api();
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));
    // A tunnel already up: Get Key's temporary start answers at once.
    vpn_->_setVpnRunning(true);
    vpn_->_setState(VpnViewState::connected);
    dialog_ = Dialog();
  }

  std::unique_ptr<CodeLoginController> Dialog() {
    auto dialog = std::make_unique<CodeLoginController>();
    dialog->setAuth(auth_.get());
    dialog->setVpn(vpn_.get());
    dialog->setApi(&api_);
    dialog->setTheme(&theme_);
    dialog->setErrorSink(sink_);
    return dialog;
  }

  // The codes the backend received, in order.
  std::vector<std::string> SentCodes() const {
    std::vector<std::string> codes;
    for (const tools::RecordedRequest& request : backend_.Requests("POST", kLoginPath)) {
      codes.push_back(nlohmann::json::parse(request.body).value("code", std::string()));
    }
    return codes;
  }

  testing::SignedInBackend session_{kFast};
  tools::FakeBackend& backend_ = session_.backend;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")};
  std::shared_ptr<testing::FakeNetworkService> online_ =
      std::make_shared<testing::FakeNetworkService>(true);
  std::unique_ptr<AuthProvider> auth_ = std::make_unique<AuthProvider>(
      preferences_, std::make_shared<testing::MemorySecureStore>(), identity_.channel,
      QUrl(QString::fromStdString(backend_.BaseUrl())), online_, kFast);
  ApiProvider api_{[this] { return session_.Api(); }};
  channel::ChannelMessenger messenger_;
  std::unique_ptr<VpnProvider> vpn_;
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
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
    backend_.ClearRequests();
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
    if (auth_->isAuthenticated()) Await(auth_->signout());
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
    backend_.ClearRoutes();
    tools::InstallDemo(backend_);
    if (c.reply) backend_.SetReply("POST", kLoginPath, *c.reply);
    preferences_->values.clear();
    if (c.offline) {
      auth_ = std::make_unique<AuthProvider>(
          preferences_, std::make_shared<testing::MemorySecureStore>(), identity_.channel,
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
      EXPECT_TRUE(auth_->isAuthenticated());
      EXPECT_FALSE(auth_->shouldShowCodePrompt());
      // Stays until the dialog is gone.
      EXPECT_TRUE(dialog_->submitting());
      EXPECT_EQ(dialog_->errorText(), "");
      Await(auth_->signout());
    } else {
      EXPECT_EQ(finished.count(), 0);
      EXPECT_EQ(dialog_->errorText(), c.shown);
      EXPECT_TRUE(dialog_->okEnabled());
      EXPECT_TRUE(dialog_->laterEnabled());
      EXPECT_TRUE(dialog_->getKeyEnabled());
      EXPECT_FALSE(auth_->isAuthenticated());
    }
  }
}

TEST_F(CodeLoginDialogTest, WhileSigningInEveryButtonIsDisabledAndASecondOkSendsNothing) {
  backend_.SetReply("POST", kLoginPath,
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
  EXPECT_FALSE(preferences_->values.contains(QStringLiteral("code_prompt_shown")));
}

TEST_F(CodeLoginDialogTest, LaterMarksThePromptAndFinishesWithFalse) {
  // Not the first start: the prompt would be offered.
  ASSERT_FALSE(auth_->shouldShowCodePrompt());
  ASSERT_TRUE(auth_->shouldShowCodePrompt());
  QSignalSpy finished(dialog_.get(), &CodeLoginController::finished);
  dialog_->later();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished[0][0].toBool());
  EXPECT_FALSE(auth_->shouldShowCodePrompt());
  EXPECT_TRUE(SentCodes().empty());
}

TEST_F(CodeLoginDialogTest, GetKeyOpensTheLinkOnceAndLeavesOkAndLaterUsable) {
  backend_.SetReply(
      "GET", kLinkPath,
      FakeReply{200, R"({"url":"https://t.me/tovi_connect_demo"})", "application/json", 300ms});
  // The link request's own limit at full scale (8 s): shrunk to 400 ms it raced the 300 ms
  // answer, and on a loaded machine the default link was opened in place of the backend's.
  ApiProvider api{[this] { return std::make_shared<ApiService>(session_.auth, session_.online); }};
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
  EXPECT_EQ(vpn_->viewState(), VpnViewState::connected);
}

TEST_F(CodeLoginDialogTest, GetKeyFailureEnablesTheButtonAgainAndReachesTheErrorHooks) {
  vpn_.reset();
  dialog_->openKeyLink();
  ASSERT_TRUE(testing::WaitUntil([&] { return !sink_->errors.empty(); }));
  EXPECT_FALSE(dialog_->openingKeyLink());
  EXPECT_TRUE(dialog_->getKeyEnabled());
  EXPECT_EQ(dialog_->errorText(), "");
  EXPECT_TRUE(urls_.links.empty());
}

TEST_F(CodeLoginDialogTest, DialogThatGoesMidSignInFinishesNothing) {
  backend_.SetReply("POST", kLoginPath,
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
  backend_.SetReply("POST", kLoginPath,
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
    theme_.changeLanguage(QString::fromLatin1(language));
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
