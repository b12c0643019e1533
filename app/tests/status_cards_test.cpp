// The home screen's traffic cards and premium button through their controllers, over the real
// usage, session, backend-data and connection holders against the fake backend: the totals and
// speeds each card shows (a speed of zero outside a session, however the last loads went), the
// accents per theme, the compact class, the button's label across sign-in and sign-out, and
// the one operation both labels lead to.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api_test_helpers.h"
#include "demo_data.h"
#include "fake_backend.h"
#include "key_holders.h"
#include "l10n/app_localizations.h"
#include "light_color_scheme.h"
#include "link_recorder.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "providers/api_provider.h"
#include "providers/auth_provider.h"
#include "providers/device_usage_provider.h"
#include "providers/vpn_provider.h"
#include "scripted_identity_channel.h"
#include "signed_in_backend.h"
#include "test_clock.h"
#include "theme/theme_controller.h"
#include "ui/connect/premium_button_controller.h"
#include "ui/connect/speed_info_controller.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tools::FakeReply;

// A factor on the waits of every holder and service it is passed to: at 0.05 a wait of 1 s takes
// 50 ms.
constexpr TimeScale kFast{0.05};
constexpr char kUsagePath[] = "/api/device/usage";
constexpr char kTempKeyPath[] = "/api/device/temp-key-session";
constexpr char kDemoLink[] = "https://t.me/tovi_connect_demo";

// The JSON body of a usage answer. Whole integers go in, so the totals a test names reach the
// holder unrounded.
FakeReply Usage(long long download, long long upload) {
  return FakeReply{200, "{\"download_bytes\":" + std::to_string(download) +
                            ",\"upload_bytes\":" + std::to_string(upload) + "}"};
}

// The expected text comes from the same localization table the controllers are to use, so these
// checks prove which key and language were chosen, not the wording itself.
QString Text(const char* language, const char* key) {
  return lookupAppLocalizations(QString::fromLatin1(language)).text(QString::fromLatin1(key));
}

// The members initialise in the order declared, so the holders exist before the constructor body
// hands them to the cards. In the reverse order of destruction cards_ goes first, while the raw
// pointers it was given still point to live objects.
class StatusCardsTest : public ::testing::Test {
 protected:
  StatusCardsTest() {
    tools::InstallDemo(backend_);
    cards_.setUsage(&usage_);
    cards_.setTheme(&theme_);
    // Above the 340 limit, so the pair starts wide and the first width of the compactness test is
    // no change.
    cards_.setAvailableWidth(400);
  }

  // The reply has to be set before the load that reads it. Await returns when the load has ended,
  // so the cards can be read straight after.
  void Load(long long download, long long upload) {
    backend_.SetReply("POST", kUsagePath, Usage(download, upload));
    Await(usage_.loadUsage());
  }
  // The four texts the pair shows: download total and speed, upload total and speed.
  std::vector<QString> Shown() const {
    // Both maps are read anew on each call; a map kept from before a load would still hold the old
    // texts.
    const QVariantMap download = cards_.download();
    const QVariantMap upload = cards_.upload();
    return {download["totalText"].toString(), download["speedText"].toString(),
            upload["totalText"].toString(), upload["speedText"].toString()};
  }

  testing::SignedInBackend session_{kFast};
  tools::FakeBackend& backend_ = session_.backend;
  // One store under both the device identity and the theme, hence declared ahead of usage_ and
  // theme_.
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
  // Shared with usage_, so that advance() moves the time the speeds are derived from without any
  // real waiting.
  std::shared_ptr<testing::TestClock> clock_ = std::make_shared<testing::TestClock>();
  DeviceUsageProvider usage_{DeviceIdentityService(preferences_, identity_.channel, kFast),
                             session_.Api(), clock_, kFast};
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
  SpeedInfoController cards_;
};

TEST_F(StatusCardsTest, CardsShowTheTotalsAndTheSpeedsOnlyWhileASessionIsActive) {
  using Texts = std::vector<QString>;
  EXPECT_EQ(Shown(), (Texts{"0 B", "0 B/s", "0 B", "0 B/s"}));

  // Two loads 20 s apart outside a session: the holder derives speeds, the cards show none.
  Load(1000, 500);
  clock_->advance(20s);
  Load(21480000, 1024500);
  // Without this the zero speeds below would prove nothing: the holder has a speed, and the cards
  // hold it back because no session is active.
  ASSERT_GT(usage_.downloadSpeed(), 0);
  ASSERT_FALSE(usage_.sessionActive());
  // Units step by 1024: 21,480,000 / 1024 / 1024 gives 20.48 MB, while 1,024,500 / 1024 gives
  // 1000.49, still under 1024 and so left in KB.
  EXPECT_EQ(Shown(), (Texts{"20.48 MB", "0 B/s", "1000.49 KB", "0 B/s"}));

  // A session from 1000 / 500 bytes: 1,073,950 and 51,200 bytes per second 20 s later.
  Load(1000, 500);
  Await(usage_.beginSession());
  EXPECT_EQ(Shown(), (Texts{"1000 B", "0 B/s", "500 B", "0 B/s"}));
  // Created after the session has begun, so it counts only what the next load causes.
  QSignalSpy changed(&cards_, &SpeedInfoController::cardsChanged);
  clock_->advance(20s);
  Load(21480000, 1024500);
  EXPECT_GE(changed.count(), 1);
  // Download: (21,480,000 - 1000) / 20 = 1,073,950 bytes per second, which is 1.02 MB/s. Upload:
  // (1,024,500 - 500) / 20 = 51,200, which is exactly 50.00 KB/s.
  EXPECT_EQ(Shown(), (Texts{"20.48 MB", "1.02 MB/s", "1000.49 KB", "50.00 KB/s"}));

  // Ending the session clears the speeds but keeps the totals, with no further load.
  usage_.endSession();
  EXPECT_EQ(Shown(), (Texts{"20.48 MB", "0 B/s", "1000.49 KB", "0 B/s"}));
}

TEST_F(StatusCardsTest, AccentsAndBackgroundFollowTheThemeAndLabelsTheLanguage) {
  // One theme and language with the colours expected there; `card` is the background both cards
  // share. The colours are lower case because QColor::name() gives them so.
  struct Case {
    bool dark;
    const char* language;
    const char* download;
    const char* upload;
    const char* card;
  };
  for (const Case& c : {Case{false, "en", "#2a78d6", "#eb6834", "#ffffff"},
                        Case{true, "fa", "#3987e5", "#d95926", "#2a2d33"}}) {
    SCOPED_TRACE(c.language);
    // Toggling only on a difference makes each case independent of the theme the one before it
    // left.
    if (theme_.dark() != c.dark) theme_.toggleTheme();
    theme_.changeLanguage(QString::fromLatin1(c.language));
    // Read after the theme and language are set, since the maps are values and do not follow later
    // changes.
    const QVariantMap download = cards_.download();
    const QVariantMap upload = cards_.upload();
    EXPECT_EQ(download["accent"].value<QColor>().name(), c.download);
    EXPECT_EQ(upload["accent"].value<QColor>().name(), c.upload);
    EXPECT_EQ(cards_.cardColor().name(), c.card);
    // Both colours of each card, whatever the theme.
    EXPECT_EQ(download["lightColor"].value<QColor>().name(), "#2a78d6");
    EXPECT_EQ(download["darkColor"].value<QColor>().name(), "#3987e5");
    EXPECT_EQ(upload["lightColor"].value<QColor>().name(), "#eb6834");
    EXPECT_EQ(upload["darkColor"].value<QColor>().name(), "#d95926");
    EXPECT_EQ(download["label"].toString(), Text(c.language, "download"));
    EXPECT_EQ(upload["label"].toString(), Text(c.language, "upload"));
    // ASCII digits under a Persian table too.
    EXPECT_EQ(download["speedText"].toString(), "0 B/s");
  }
}

// The limit itself is not compact: 340 is wide, 339.5 is compact. The half pixel also shows that
// the width is not rounded first, as that would make it 340.
TEST_F(StatusCardsTest, PairIsCompactBelow340OfWidth) {
  QSignalSpy compact(&cards_, &SpeedInfoController::compactChanged);
  for (const auto& [width, expected] :
       {std::pair{400.0, false}, {340.0, false}, {339.5, true}, {200.0, true}, {340.0, false}}) {
    cards_.setAvailableWidth(width);
    EXPECT_EQ(cards_.compact(), expected) << width;
  }
  // Five widths but two changes, at 339.5 and at the return to 340; a width that leaves the class
  // as it was must not signal.
  EXPECT_EQ(compact.count(), 2);
}

// --- the premium button ---

class PremiumButtonTest : public ::testing::Test {
 protected:
  // The button gets plain pointers to the fixture's members, which outlive it because button_ is
  // declared after them.
  PremiumButtonTest() {
    button_.setAuth(holders_.auth.get());
    button_.setVpn(holders_.vpn.get());
    button_.setApi(&holders_.api);
    button_.setTheme(&holders_.theme);
    button_.setSnackBars(&snackBars_);
    button_.setNavigation(&navigation_);
    // A factory rather than a service: the button makes its own ApiService when it needs one, on
    // the session's auth and network parts.
    button_.setMakeApiService([this] {
      return std::make_unique<ApiService>(holders_.session.auth, holders_.session.online, kFast);
    });
  }

  testing::KeyHolders holders_{kFast};
  SnackBarService snackBars_{kFast};
  NavigationModel navigation_;
  PremiumButtonController button_;
  testing::LinkRecorder urls_;
};

TEST_F(PremiumButtonTest, LabelFollowsTheSessionWithoutANewScreen) {
  QSignalSpy changed(&button_, &PremiumButtonController::labelChanged);
  EXPECT_EQ(button_.label(), "Get Key");
  EXPECT_FALSE(button_.signedIn());

  // An empty optional means the login succeeded; anything else stops the test here, as the labels
  // below need the session.
  ASSERT_EQ(Await(holders_.auth->loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  EXPECT_EQ(button_.label(), "My Subscription");
  EXPECT_GE(changed.count(), 1);

  holders_.theme.changeLanguage(QStringLiteral("ru"));
  EXPECT_EQ(button_.label(), Text("ru", "mySubscription"));
  // Taken after the language change, whose own signals must not pass for those of the sign-out.
  const int beforeSignOut = changed.count();
  Await(holders_.auth->signout());
  EXPECT_GT(changed.count(), beforeSignOut);
  EXPECT_EQ(button_.label(), Text("ru", "getKey"));
}

TEST_F(PremiumButtonTest, SignedInTapOpensTheMessengerLinkOnly) {
  ASSERT_EQ(Await(holders_.auth->loginByCode(QStringLiteral("DEMO-1111"))), std::nullopt);
  Await(button_.requestTemporaryKeyAccess());
  EXPECT_EQ(urls_.links, (std::vector<QUrl>{QUrl(QString::fromLatin1(kDemoLink))}));
  // Someone signed in needs no temporary session, so the tap must not ask the backend for one; the
  // depth of 1 below shows that no page was pushed either.
  EXPECT_TRUE(holders_.backend.Requests("POST", kTempKeyPath).empty());
  EXPECT_EQ(navigation_.depth(), 1);
  EXPECT_FALSE(snackBars_.visible());
}

TEST_F(PremiumButtonTest, SignedOutTapAsksForATemporarySessionThenOpensSignInAndTheLink) {
  // A tunnel already up: the temporary start answers at once, without a channel call.
  holders_.vpn->_setVpnRunning(true);
  holders_.vpn->_setState(VpnViewState::connected);

  Await(button_.requestTemporaryKeyAccess());
  const auto requests = holders_.backend.Requests("POST", kTempKeyPath);
  // An assertion that stops the test, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  // A missing device_uid falls back to an empty string and fails like an empty one, with the raw
  // body printed.
  EXPECT_FALSE(body.value("device_uid", std::string()).empty()) << requests[0].body;
  EXPECT_EQ(snackBars_.text(),
            "Starting VPN for 10 min to get your key \u2014 1 free session(s) left today.");
  EXPECT_TRUE(snackBars_.floating());
  EXPECT_EQ(navigation_.current(), kSignInRoute);
  // The link may be recorded after the awaited task has ended, so the loop runs until it is there,
  // for at most 10 s.
  ASSERT_TRUE(testing::WaitUntil([&] { return !urls_.links.empty(); }));
  EXPECT_EQ(urls_.links, (std::vector<QUrl>{QUrl(QString::fromLatin1(kDemoLink))}));
}

TEST_F(PremiumButtonTest, ButtonThatGoesMidRequestShowsNothing) {
  // The 300 ms delay leaves time to destroy the button before the answer. The answer allows the
  // session, so silence afterwards cannot come from a refusal.
  holders_.backend.SetReply(
      "POST", kTempKeyPath,
      FakeReply{200, R"({"allowed":true,"duration_seconds":600,"remaining":1})", "application/json",
                300ms});
  // On the heap instead of the fixture's button_, so the test can destroy it while its request is
  // under way.
  auto button = std::make_unique<PremiumButtonController>();
  button->setAuth(holders_.auth.get());
  button->setVpn(holders_.vpn.get());
  button->setApi(&holders_.api);
  button->setTheme(&holders_.theme);
  button->setSnackBars(&snackBars_);
  button->setNavigation(&navigation_);
  button->setMakeApiService([this] {
    return std::make_unique<ApiService>(holders_.session.auth, holders_.session.online, kFast);
  });
  // The coroutine starts running at the call; the task is kept to be awaited once the button is
  // gone.
  QCoro::Task<void> request = button->requestTemporaryKeyAccess();
  // Destroying the button before the backend has the request would test a different case.
  ASSERT_TRUE(testing::WaitUntil([&] { return !holders_.backend.Requests().empty(); }));
  button.reset();
  // Runs the rest of the coroutine, which resumes without its controller and must still come to
  // its end.
  Await(std::move(request));
  EXPECT_FALSE(snackBars_.visible());
  EXPECT_EQ(navigation_.depth(), 1);
  EXPECT_TRUE(urls_.links.empty());
}

}  // namespace
}  // namespace tovi::app
