// The home screen on the application's real holders: the connection holder over the host's real
// "v2ray" bridge with scripted service replies, the session, usage and registration against the
// fake backend. The start-up holds the power button (appReady) until it ends, stops a tunnel an
// earlier run left behind, and skips what the holders already have.
#include "ui/home/app_home_holders.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

#include "fake_backend.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "qt_print.h"
#include "scripted_identity_channel.h"
#include "scripted_vpn_host.h"
#include "signed_in_backend.h"
#include "ui/home/home_controller.h"
#include "utils/json_value.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::ProcessEventsUntil;
using testing::ScriptedVpnReply;

// The product's own limits (the channel's calls, the backend's requests) and periods: no case
// here is about one, and shrunk ones raced the peers on a loaded machine, or let the watchdog
// ask the service between the start-up's calls.
constexpr TimeScale kRealLimits{};
// The registration's waits between its attempts only: nothing races them.
constexpr TimeScale kShortRetries{0.05};
constexpr char kServersLoaded[] = "the server list loaded";
constexpr char kServersPath[] = "/api/vpn/servers";

class AppHomeHoldersTest : public ::testing::Test {
 protected:
  AppHomeHoldersTest() {
    backend_.SetReply("POST", "/api/device/usage",
                      tools::FakeReply{200, "{\"download_bytes\":5,\"upload_bytes\":6}"});
    backend_.SetReply("POST", "/api/device/register", tools::FakeReply{500, "{}"});
    VpnServer record;
    record.id = 3;
    record.host = QStringLiteral("192.0.2.3");
    record.available = true;
    backend_.SetReply(
        "GET", kServersPath,
        tools::FakeReply{200, "{\"servers\":[" + encodeJson(record.toJson()).toStdString() + "]}"});
    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kRealLimits);
    parts.preferences = preferences_;
    parts.secureStore = secure_;
    parts.apiService = session_.Api();
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return false; };
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));
  }

  // The refresh's first load may still be on its way: the backend is not left waiting for it.
  void TearDown() override {
    ProcessEventsUntil([&] { return !usage_.isLoading(); });
  }

  std::unique_ptr<HomeController> Controller() {
    AppHomeHolders::Parts parts;
    parts.auth = &auth_;
    parts.vpn = vpn_.get();
    parts.usage = &usage_;
    parts.makeBootstrap = [this] {
      return std::make_shared<DeviceBootstrapService>(
          preferences_, secure_,
          DeviceIdentityService(preferences_, identity_.channel, kRealLimits), session_.Api(),
          kShortRetries);
    };
    HomeController::Parts home;
    home.holders = std::make_shared<AppHomeHolders>(std::move(parts));
    home.theme = &theme_;
    home.navigation = &navigation_;
    home.snackBars = &snackBars_;
    home.console = [this](const QString& line) { console_ << line; };
    return std::make_unique<HomeController>(std::move(home));
  }

  testing::SignedInBackend session_{kRealLimits};
  tools::FakeBackend& backend_ = session_.backend;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
  channel::ChannelMessenger messenger_;
  testing::ScriptedVpnHost host_{messenger_};
  std::unique_ptr<VpnProvider> vpn_;

  AuthProvider auth_{preferences_,      secure_,
                     identity_.channel, QUrl(QString::fromStdString(backend_.BaseUrl())),
                     session_.online,   kRealLimits};
  DeviceUsageProvider usage_{DeviceIdentityService(preferences_, identity_.channel, kRealLimits),
                             session_.Api(), Clock::system(), kRealLimits};
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
  NavigationModel navigation_;
  SnackBarService snackBars_;
  QStringList console_;
};

TEST_F(AppHomeHoldersTest, TheStartUpHoldsThePowerButtonAndStopsAStaleTunnel) {
  // The launch check finds a tunnel, and answers once the server list has loaded: the stop of
  // a tunnel whose server is known waits for it.
  host_.script("isRunning",
               {ScriptedVpnReply::ok(true).heldUntil(kServersLoaded), ScriptedVpnReply::ok(false)});
  QObject::connect(vpn_.get(), &VpnProvider::currentServerChanged, vpn_.get(), [this] {
    if (vpn_->currentServer()) host_.happened(kServersLoaded);
  });
  host_.script("stop", {ScriptedVpnReply::ok(true)});
  vpn_->completeAppReadinessTask();  // ready before, as after an earlier home screen
  ASSERT_TRUE(vpn_->appReady());
  QSignalSpy readiness(vpn_.get(), &VpnProvider::appReadyChanged);

  auto home = Controller();
  home->start();
  EXPECT_FALSE(vpn_->appReady());
  EXPECT_EQ(vpn_->readinessCount(), 1);
  EXPECT_TRUE(vpn_->listeningVpnStatus());
  ASSERT_TRUE(ProcessEventsUntil([&] { return home->view() != HomeController::View::Loading; }));

  EXPECT_EQ(home->view(), HomeController::View::Content);
  EXPECT_TRUE(vpn_->appReady());
  EXPECT_EQ(vpn_->readinessCount(), 0);
  EXPECT_EQ(readiness.count(), 2);  // false once, true once
  EXPECT_EQ(host_.methods(), (QStringList{"isRunning", "stop", "isRunning"}));
  EXPECT_EQ(vpn_->viewState(), VpnViewState::idle);
  // The server list's load: the backend's server is current.
  EXPECT_EQ(backend_.Requests("GET", kServersPath).size(), 1u);
  ASSERT_NE(vpn_->currentServer(), nullptr);
  EXPECT_EQ(vpn_->currentServer()->id, 3);
  EXPECT_EQ(vpn_->deviceUsageProvider(), &usage_);
  // The connection holder's own watchdog.
  EXPECT_TRUE(vpn_->internetWatchdog().running());
  EXPECT_TRUE(usage_.autoRefreshRunning());
  EXPECT_FALSE(home->isAuthenticated());
  // The registration was tried; its failure is a console line only.
  EXPECT_FALSE(backend_.Requests("POST", "/api/device/register").empty());
  EXPECT_EQ(console_, QStringList{"Startup device bootstrap failed: Something went wrong. "
                                  "Please wait and try again."});

  home.reset();
  EXPECT_FALSE(vpn_->listeningVpnStatus());
  EXPECT_FALSE(usage_.autoRefreshRunning());
}

TEST_F(AppHomeHoldersTest, AServerAlreadyThereAndATunnelUpAreLeftAlone) {
  auto server = std::make_shared<VpnServer>();
  server->id = 7;
  server->host = QStringLiteral("vpn.example.test");
  vpn_->_setCurrentServer(server);
  vpn_->_setVpnRunning(true);
  vpn_->_setState(VpnViewState::connected);

  auto home = Controller();
  home->start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return home->view() != HomeController::View::Loading; }));
  EXPECT_EQ(home->view(), HomeController::View::Content);
  EXPECT_TRUE(vpn_->appReady());
  EXPECT_TRUE(backend_.Requests("GET", kServersPath).empty());
  EXPECT_TRUE(host_.methods().isEmpty());
  EXPECT_EQ(vpn_->viewState(), VpnViewState::connected);
  EXPECT_EQ(vpn_->currentServer(), server);
}

}  // namespace
}  // namespace tovi::app
