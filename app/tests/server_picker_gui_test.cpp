// The server card and its picker sheet in a real window on a virtual X display of their own,
// over the real connection holder (the host's real "v2ray" bridge with scripted service replies,
// the server list, access status and internet check from the fake HTTPS backend) and the real
// access gate. Screenshots go to the build tree; a few pixels keep them honest. Clicks go
// through the window: the choice reaches applyServerSelectionAndConnect, which stores it and
// connects. The time from the button to the first frame of a sheet of 1000 servers is printed
// beside its goal (a benchmark of the same program).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "await_task.h"
#include "contrast_check.h"
#include "gui_process.h"
#include "light_color_scheme.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "providers/vpn_provider.h"
#include "scripted_identity_channel.h"
#include "scripted_start.h"
#include "scripted_vpn_host.h"
#include "signed_in_backend.h"
#include "theme/animated_theme.h"
#include "theme/theme_controller.h"
#include "tovi/channel/channel_messenger.h"
#include "ui/server_picker/server_picker_model.h"
#include "ui/server_picker/server_selector_controller.h"
#include "ui/shared/screen_access_gate.h"
#include "ui/shared/snack_bar_service.h"
#include "utils/json_value.h"
#include "utils/trust_bundle.h"
#include "virtual_display.h"
#include "vpn_test_parts.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::ProcessEventsUntil;
using testing::ScriptedVpnReply;

constexpr TimeScale kFast{0.05};
constexpr char kServersPath[] = "/api/vpn/servers";
constexpr char kAccessPath[] = "/api/device/access-status";
constexpr double kGoalMs = 100;

testing::GuiProcess* gui = nullptr;

void Save(const QImage& image, const char* name) {
  testing::GuiProcess::save(image, QString::fromLatin1(name));
}

// The page around the card: the theme and the mirroring the root gives every screen.
constexpr char kPage[] = R"(import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Item {
    LayoutMirroring.enabled: themeController.locale === "ar" || themeController.locale === "fa"
    LayoutMirroring.childrenInherit: true
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    Rectangle {
        anchors.fill: parent
        color: appTheme.theme.background
    }
    ServerSelectorWidget {
        objectName: "card"
        x: 16
        y: 24
        width: parent.width - 32
    }
}
)";

class PassingTunnel : public VpnTunnelCheck {
 public:
  QCoro::Task<Result> checkWindowsTunnel(QString) override { co_return Result{true, {}}; }
  QCoro::Task<bool> checkWindowsTunnelWatchdog(QString) override { co_return true; }
};

class ServerPickerGuiTest : public ::testing::Test {
 protected:
  ServerPickerGuiTest() {
    EXPECT_TRUE(latencyTarget_.listen(QHostAddress::LocalHost));
    backend_.SetReply("POST", kAccessPath,
                      tools::FakeReply{200, R"({"can_start":true,"reason":"ok"})"});
    backend_.SetReply("GET", kAccessPath,
                      tools::FakeReply{200, R"({"can_start":true,"reason":"ok"})"});
    testing::ServeDirectCheckOnline(backend_);
    testing::RegisterDevice(*preferences_, *secure_);
    testing::ScriptRunningStart(host_);

    VpnProvider::Parts parts = testing::VpnTestParts(messenger_, kFast);
    parts.scale = kFast;
    parts.preferences = preferences_;
    parts.secureStore = secure_;
    parts.apiService = session_.Api();
    parts.hasInternet = []() -> QCoro::Task<bool> { co_return true; };
    parts.internetCheck =
        testing::LoopbackInternetCheck(QUrl(QString::fromStdString(backend_.BaseUrl())));
    parts.deviceUid = []() -> QCoro::Task<QString> { co_return QStringLiteral("device-1"); };
    parts.tunnelCheck = std::make_shared<PassingTunnel>();
    parts.deviceBootstrap = std::make_shared<DeviceBootstrapService>(
        preferences_, secure_, DeviceIdentityService(preferences_, identity_.channel, kFast),
        session_.Api(), kFast);
    vpn_ = std::make_unique<VpnProvider>(std::move(parts));

    auto gate = std::make_shared<VpnAccessGate>(
        vpn_->accessPass(), []() -> QCoro::Task<QString> { co_return QStringLiteral("device-1"); },
        [](std::shared_ptr<ScreenContext>) {},
        [this] { return std::make_unique<ApiService>(session_.auth, session_.online, kFast); },
        kFast);
    gate_ = std::make_unique<ScreenAccessGate>(std::move(gate));
  }

  ~ServerPickerGuiTest() override {
    view_.reset();
    engine_.reset();
  }

  std::shared_ptr<VpnServer> Server(std::int64_t id, const QString& name, const QString& country,
                                    const QString& flag) const {
    auto server = std::make_shared<VpnServer>();
    server->id = id;
    server->name = name;
    server->host = QStringLiteral("127.0.0.1");
    server->port = latencyTarget_.serverPort();
    server->country = country;
    server->flag = flag;
    server->available = true;
    server->security = QStringLiteral("reality");
    server->publicKey = QStringLiteral("pk");
    server->shortId = QStringLiteral("ab");
    return server;
  }

  void Serve(const std::vector<std::shared_ptr<VpnServer>>& servers,
             std::chrono::milliseconds delay = {}) {
    Json list = Json::array();
    for (const auto& server : servers) list.push_back(server->toJson());
    tools::FakeReply reply{200, encodeJson(Json{{"servers", list}}).toStdString()};
    reply.delay = delay;
    backend_.SetReply("GET", kServersPath, reply);
  }

  // A few countries, one without a country (Other), emoji and file-name flags.
  std::vector<std::shared_ptr<VpnServer>> Sample() const {
    return {Server(1, "Frankfurt 1", "Germany", "\U0001F1E9\U0001F1EA"),
            Server(2, "Berlin", "Germany", "\U0001F1E9\U0001F1EA"),
            Server(3, "Amsterdam", "Netherlands", "\U0001F1F3\U0001F1F1"),
            Server(4, "Helsinki", "Finland", "fi.png"),
            Server(5, "Stockholm", "Sweden", "\U0001F1F8\U0001F1EA"),
            Server(6, "Backup", "", ""),
            Server(7, "Zurich", "Switzerland", "\U0001F1E8\U0001F1ED")};
  }
  void ServeSample(std::chrono::milliseconds delay = {}) { Serve(Sample(), delay); }

  void Show(QSize size, const char* language, bool dark) {
    theme_.changeLanguage(QString::fromLatin1(language));
    if (theme_.dark() != dark) theme_.toggleTheme();
    QFile page(gui->folder.filePath("Page.qml"));
    if (!page.exists()) {
      ASSERT_TRUE(page.open(QIODevice::WriteOnly));
      page.write(kPage);
      page.close();
    }
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlContext* context = engine_->rootContext();
    context->setContextProperty(QStringLiteral("themeController"), &theme_);
    context->setContextProperty(QStringLiteral("appTheme"), &appTheme_);
    context->setContextProperty(QStringLiteral("vpnProvider"), vpn_.get());
    context->setContextProperty(QStringLiteral("snackBars"), &snackBars_);
    context->setContextProperty(QStringLiteral("accessGate"), gate_.get());
    context->setContextProperty(QStringLiteral("dataFolder"),
                                QCoreApplication::applicationDirPath() + "/data");
    view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(page.fileName()));
    ASSERT_NE(view_->rootObject(), nullptr) << view_->errors().value(0).toString().toStdString();
    view_->show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return view_->isExposed(); }));
    card_ = view_->rootObject()->findChild<QQuickItem*>(QStringLiteral("card"));
    ASSERT_NE(card_, nullptr);
    controller_ = card_->property("controller").value<ServerSelectorController*>();
    ASSERT_NE(controller_, nullptr);
    // Past the theme's change.
    ProcessEventsUntil([] { return false; }, 350ms);
  }

  QQuickItem* Find(QObject* root, const char* name) const {
    return root->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  bool SheetOpen() const {
    return qvariant_cast<QObject*>(card_->property("sheet"))->property("opened").toBool();
  }
  QQuickItem* Sheet() const {
    return qvariant_cast<QObject*>(card_->property("sheet"))
        ->property("contentItem")
        .value<QQuickItem*>();
  }

  void Click(QQuickItem* item, QPointF at = {}) {
    ASSERT_NE(item, nullptr);
    const QPointF local = at.isNull() ? QPointF(item->width() / 2, item->height() / 2) : at;
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                      item->mapToScene(local).toPoint());
  }

  // The list's row showing this title, once the list has laid it out.
  QQuickItem* Row(const QString& title) const {
    QQuickItem* list = Find(Sheet(), "pickerList");
    if (!list) return nullptr;
    // A list's delegates are its content's child items, not its QObject children.
    const QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* row : content->childItems()) {
      if (row->objectName() == QLatin1String("pickerRow") && row->isVisible() &&
          row->property("title").toString() == title) {
        return row;
      }
    }
    return nullptr;
  }

  bool OpenPicker() {
    Click(Find(card_, "selectServerButton"));
    return ProcessEventsUntil([&] {
      return controller_->picker() != nullptr && SheetOpen() &&
             Row(lookupAppLocalizations(theme_.locale()).text("fastestServer")) != nullptr;
    });
  }

  // The sample list, its first server current, the sheet open on a window of 550 x 900.
  void OpenSamplePicker(const char* language, bool dark) {
    ServeSample();
    Await(vpn_->loadServer());
    ASSERT_NO_FATAL_FAILURE(Show({550, 900}, language, dark));
    ASSERT_TRUE(OpenPicker());
  }

  void Settle() {
    ProcessEventsUntil([] { return false; }, 150ms);
  }

  testing::SignedInBackend session_{kFast};
  tools::FakeBackend& backend_ = session_.backend;
  QTcpServer latencyTarget_;
  std::shared_ptr<testing::MemoryPreferencesStore> preferences_ =
      std::make_shared<testing::MemoryPreferencesStore>();
  std::shared_ptr<testing::MemorySecureStore> secure_ =
      std::make_shared<testing::MemorySecureStore>();
  testing::ScriptedIdentityChannel identity_{QStringLiteral("machine")};
  channel::ChannelMessenger messenger_;
  testing::ScriptedVpnHost host_{messenger_};
  std::unique_ptr<VpnProvider> vpn_;
  std::unique_ptr<ScreenAccessGate> gate_;
  ThemeController theme_{preferences_, std::make_unique<testing::LightColorScheme>()};
  AnimatedTheme appTheme_{theme_};
  SnackBarService snackBars_{kFast};
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickView> view_;
  QQuickItem* card_ = nullptr;
  ServerSelectorController* controller_ = nullptr;
};

TEST_F(ServerPickerGuiTest, CardShowsTheCurrentServersFlagAndName) {
  ServeSample();
  Await(vpn_->loadServer());
  ASSERT_NE(vpn_->currentServer(), nullptr);
  Show({550, 200}, "en", false);
  Settle();
  const QImage image = view_->grabWindow();
  Save(image, "server_card_en_light");

  EXPECT_EQ(Find(card_, "serverCardTitle")->property("text").toString(), "Frankfurt 1");
  EXPECT_EQ(Find(card_, "serverCardSubtitle")->property("text").toString(), "Fastest server");
  // The German flag's image, not the globe: its top band is black, its bottom band gold.
  QQuickItem* flag = Find(card_, "serverCardFlag");
  ASSERT_NE(flag, nullptr);
  const QPointF centre = flag->mapToScene(QPointF(flag->width() / 2, flag->height() / 2));
  const QColor top = image.pixelColor(centre.toPoint() + QPoint(0, -5));
  const QColor bottom = image.pixelColor(centre.toPoint() + QPoint(0, 5));
  EXPECT_LT(top.value(), 40) << top.name().toStdString();
  EXPECT_GT(bottom.red(), 200) << bottom.name().toStdString();
  EXPECT_GT(bottom.green(), 150) << bottom.name().toStdString();
  EXPECT_LT(bottom.blue(), 80) << bottom.name().toStdString();
  EXPECT_FALSE(Find(card_, "flagGlobe")->isVisible());
}

TEST_F(ServerPickerGuiTest, PickerInAutomaticModeFillsMostOfTheWindow) {
  ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("en", false));
  Settle();
  const QImage image = view_->grabWindow();
  Save(image, "server_picker_automatic_en");

  ServerPickerModel* picker = controller_->picker();
  EXPECT_TRUE(picker->okEnabled());
  EXPECT_TRUE(Row("Fastest server")->property("selected").toBool());
  // The groups in order, "Other" among them by its word.
  QStringList countries;
  for (int row = 0; row < picker->rowCount(); ++row) {
    const QModelIndex index = picker->index(row);
    if (picker->data(index, ServerPickerModel::KindRole).toInt() ==
        static_cast<int>(ServerPickerModel::Kind::Country)) {
      countries << picker->data(index, ServerPickerModel::TitleRole).toString();
    }
  }
  EXPECT_EQ(countries,
            (QStringList{"Finland", "Germany", "Netherlands", "Other", "Sweden", "Switzerland"}));
  // 88 % of the height: the dimmed card above it, the sheet's background below its top.
  QQuickItem* sheet = Sheet();
  const QPointF sheetTop = sheet->mapToScene(QPointF(0, 0));
  EXPECT_NEAR(sheetTop.y(), 900 - 792, 1);
  EXPECT_NE(image.pixelColor(5, 50), AppTheme::light().background);
  EXPECT_EQ(image.pixelColor(275, static_cast<int>(sheetTop.y()) + 30),
            AppTheme::light().background);
}

TEST_F(ServerPickerGuiTest, ACountryOpenedInArabicDarkIsMirrored) {
  ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("ar", true));
  QQuickItem* germany = Row(QStringLiteral("Germany"));
  Click(germany);
  ASSERT_TRUE(ProcessEventsUntil([&] { return Row(QStringLiteral("Berlin")) != nullptr; }));
  Click(Row(QStringLiteral("Berlin")));
  Settle();
  const QImage image = view_->grabWindow();
  Save(image, "server_picker_country_ar_dark");

  const ServerPickerState& state = controller_->picker()->state();
  EXPECT_FALSE(state.automatic());
  EXPECT_EQ(state.selectedCountry(), "Germany");
  ASSERT_NE(state.selectedServer(), nullptr);
  EXPECT_EQ(state.selectedServer()->id, 2);
  EXPECT_EQ(germany->property("subtitle").toString(), "Berlin");
  // "Other" in Arabic sorts after the Latin names.
  EXPECT_NE(Row(lookupAppLocalizations("ar").text("otherCountry")), nullptr);
  // Mirrored: the header's title sits in the right half, its chevron in the left.
  const QList<QQuickItem*> labels = germany->findChildren<QQuickItem*>();
  bool titleOnTheRight = false;
  for (QQuickItem* item : labels) {
    if (item->property("text").toString().endsWith(QStringLiteral("Germany"))) {
      titleOnTheRight = item->mapToScene(QPointF(0, 0)).x() > 275;
    }
  }
  EXPECT_TRUE(titleOnTheRight);
  // The dark sheet.
  EXPECT_EQ(image.pixelColor(275, static_cast<int>(Sheet()->mapToScene(QPointF(0, 0)).y()) + 30),
            AppTheme::dark().background);
}

TEST_F(ServerPickerGuiTest, ChoosingACountryAndOkReachesTheConnectionManager) {
  ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("en", false));
  const std::size_t fetchesBefore = backend_.Requests("GET", kServersPath).size();
  Click(Row(QStringLiteral("Netherlands")));
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return Row(QStringLiteral("Fastest in Netherlands")) != nullptr; }));
  EXPECT_TRUE(Row(QStringLiteral("Fastest in Netherlands"))->property("selected").toBool());
  QQuickItem* ok = Find(Sheet(), "pickerOkButton");
  ASSERT_TRUE(ok->isEnabled());
  Click(ok);

  // The sheet closes; the access check, then the holder stores the choice and connects.
  ASSERT_TRUE(ProcessEventsUntil([&] { return vpn_->viewState() == VpnViewState::connected; }, 15s))
      << VpnProvider::viewStateName(vpn_->viewState()).toStdString() << " "
      << vpn_->errorText().toStdString();
  EXPECT_EQ(controller_->picker(), nullptr);
  EXPECT_EQ(vpn_->selectionMode(), ServerSelectionMode::manual);
  EXPECT_EQ(vpn_->selectedCountry(), "Netherlands");
  EXPECT_EQ(vpn_->manualPinnedServerId(), std::nullopt);
  ASSERT_NE(vpn_->currentServer(), nullptr);
  EXPECT_EQ(vpn_->currentServer()->id, 3);
  EXPECT_FALSE(backend_.Requests("POST", kAccessPath).empty() &&
               backend_.Requests("GET", kAccessPath).empty());
  // applyServerSelectionAndConnect fetched the list afresh, past the cache.
  EXPECT_GT(backend_.Requests("GET", kServersPath).size(), fetchesBefore);
  const QStringList methods = host_.methods();
  EXPECT_TRUE(methods.contains("start")) << methods.join(',').toStdString();
  EXPECT_TRUE(methods.contains("runHelper")) << methods.join(',').toStdString();
  EXPECT_EQ(Find(card_, "serverCardTitle")->property("text").toString(), "Amsterdam");
  EXPECT_EQ(Find(card_, "serverCardSubtitle")->property("text").toString(),
            "Fastest in Netherlands");
}

TEST_F(ServerPickerGuiTest, ClosingTheSheetAppliesNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("en", false));
  Click(Row(QStringLiteral("Sweden")));
  Click(Find(Sheet(), "pickerCloseButton"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->picker() == nullptr; }));
  Settle();
  EXPECT_FALSE(SheetOpen());
  EXPECT_EQ(vpn_->selectionMode(), ServerSelectionMode::automatic);
  EXPECT_TRUE(backend_.Requests("POST", kAccessPath).empty());
  EXPECT_TRUE(backend_.Requests("GET", kAccessPath).empty());
  EXPECT_FALSE(host_.methods().contains("start"));
  EXPECT_TRUE(controller_->buttonEnabled());
}

// Flags in the sheet follow the card's country-flag rule: an emoji as text, a file name or a code
// as the flag's image (Finland's "fi.png": white with a blue cross), never as letters; the
// counts take their plural; and every text of the sheet reads in both themes.
TEST_F(ServerPickerGuiTest, FlagsCountsAndContrastOfTheSheet) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("en", dark));
    Click(Row(QStringLiteral("Finland")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Row(QStringLiteral("Helsinki")) != nullptr; }));
    Settle();
    const QImage image = view_->grabWindow();
    Save(image, dark ? "server_picker_flags_en_dark" : "server_picker_flags_en_light");

    QQuickItem* finland = Row(QStringLiteral("Finland"));
    EXPECT_EQ(finland->property("badge").toString(), "1 Server");
    EXPECT_EQ(Row(QStringLiteral("Germany"))->property("badge").toString(), "2 Servers");
    for (QQuickItem* row : {finland, Row(QStringLiteral("Helsinki"))}) {
      QQuickItem* flagImage = Find(row, "pickerFlagImage");
      ASSERT_NE(flagImage, nullptr);
      EXPECT_TRUE(flagImage->isVisible());
      EXPECT_FALSE(Find(row, "pickerFlagEmoji")->isVisible());
      EXPECT_FALSE(Find(flagImage, "flagGlobe")->isVisible());
      // The cross's blue left of the centre of the image, white above it.
      const QPointF centre =
          flagImage->mapToScene(QPointF(flagImage->width() / 2, flagImage->height() / 2));
      const QColor cross = image.pixelColor(centre.toPoint() + QPoint(-4, 0));
      EXPECT_GT(cross.blue(), cross.red() + 40) << cross.name().toStdString();
    }
    EXPECT_TRUE(Find(Row(QStringLiteral("Germany")), "pickerFlagEmoji")->isVisible());
    // The group of servers without a country has a title of its own for its fastest row.
    Click(Row(QStringLiteral("Other")));
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Row(QStringLiteral("Fastest of the other servers")) != nullptr; }));
    Settle();
    const QImage again = view_->grabWindow();
    for (const std::string& failure : testing::ContrastFailures(Sheet(), again)) {
      ADD_FAILURE() << failure;
    }
    EXPECT_GE(testing::MeasureTexts(Sheet(), again).size(), 8u);
    Click(Find(Sheet(), "pickerCloseButton"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->picker() == nullptr; }));
  }
}

// The card's spinner while the list is on its way: the button turns it, in the primary colour.
TEST_F(ServerPickerGuiTest, TheCardsSpinnerWhileTheListLoads) {
  ServeSample(300ms);
  ASSERT_NO_FATAL_FAILURE(Show({550, 900}, "en", false));
  Click(Find(card_, "selectServerButton"));
  QQuickItem* busy = nullptr;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    busy = Find(card_, "serverCardBusy");
    return busy && busy->isVisible() && controller_->loadingServers();
  }));
  const QImage loading = view_->grabWindow();
  Save(loading, "server_card_loading_en_light");
  EXPECT_FALSE(controller_->buttonEnabled());
  // The arc is there in the first frame that shows it.
  const QColor primary = AppTheme::light().primary;
  const int near = testing::PixelsNear(busy, loading, primary);
  EXPECT_GT(near, 5) << primary.name().toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !controller_->loadingServers(); }, 15s));
}

// A stored manual choice that names no country: the sheet opens with nothing chosen, and OK
// stays off until something is.
TEST_F(ServerPickerGuiTest, ASheetWithNothingChosenKeepsOkOff) {
  ServeSample();
  vpn_->_setSelection(ServerSelectionMode::manual, std::nullopt, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(Show({550, 900}, "en", false));
  // The card says what will be used, not "Fastest in " and no country.
  Settle();
  Save(view_->grabWindow(), "server_card_no_country_en_light");
  EXPECT_EQ(Find(card_, "serverCardSubtitle")->property("text").toString(), "Fastest server");
  ASSERT_TRUE(OpenPicker());
  Settle();
  Save(view_->grabWindow(), "server_picker_nothing_chosen_en_light");
  ServerPickerModel* picker = controller_->picker();
  EXPECT_FALSE(picker->okEnabled());
  EXPECT_FALSE(Row(QStringLiteral("Fastest server"))->property("selected").toBool());
  QQuickItem* ok = Find(Sheet(), "pickerOkButton");
  EXPECT_FALSE(ok->isEnabled());
  Click(ok);
  Settle();
  EXPECT_TRUE(SheetOpen());
  EXPECT_FALSE(host_.methods().contains("start"));
  // A choice turns it on.
  Click(Row(QStringLiteral("Sweden")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return ok->isEnabled(); }));
}

// The theme changed while the sheet is open: its highlighted rows take the new theme at once,
// as a sheet opened afresh draws them, not only once it is reopened.
TEST_F(ServerPickerGuiTest, AThemeChangeRedrawsTheOpenSheetsHighlightedRows) {
  ASSERT_NO_FATAL_FAILURE(OpenSamplePicker("en", false));
  // Inside a row's card, clear of its texts and icons.
  const auto cardColour = [&](const QImage& image, const char* title) {
    QQuickItem* row = Row(QString::fromLatin1(title));
    const QPointF at = row->mapToScene(QPointF(row->width() / 2 + 40, 8));
    return image.pixelColor(at.toPoint());
  };
  // Past the colours' change, the picture; each row's card as dark or light as the theme.
  const auto changeTheme = [&](const char* shot, const std::vector<const char*>& rows) {
    theme_.toggleTheme();
    ProcessEventsUntil([] { return false; }, kThemeChangeDuration + 300ms);
    const QImage image = view_->grabWindow();
    Save(image, shot);
    for (const char* title : rows) {
      SCOPED_TRACE(title);
      const QColor card = cardColour(image, title);
      if (appTheme_.dark()) {
        EXPECT_LT(card.lightness(), 80) << card.name().toStdString();
      } else {
        EXPECT_GT(card.lightness(), 200) << card.name().toStdString();
      }
    }
    for (const std::string& failure : testing::ContrastFailures(Sheet(), image)) {
      ADD_FAILURE() << failure;
    }
  };
  // "Fastest server" chosen, to dark.
  ASSERT_TRUE(Row(QStringLiteral("Fastest server"))->property("selected").toBool());
  Settle();
  changeTheme("server_picker_theme_changed_automatic_en_dark", {"Fastest server", "Germany"});
  // A server chosen, back to light.
  Click(Row(QStringLiteral("Germany")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Row(QStringLiteral("Berlin")) != nullptr; }));
  Click(Row(QStringLiteral("Berlin")));
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return Row(QStringLiteral("Berlin"))->property("highlighted").toBool(); }));
  Settle();
  changeTheme("server_picker_theme_changed_en_light",
              {"Fastest server", "Germany", "Berlin", "Frankfurt 1"});
  // And to dark again.
  changeTheme("server_picker_theme_changed_en_dark",
              {"Fastest server", "Germany", "Berlin", "Frankfurt 1"});
}

// Servers with a measured latency show it as their subtitle ("42 ms"), in its own order inside
// a right-to-left row. The list is fetched afresh when the sheet opens, so the records come from
// the backend with their latency (a field of the server record) and no test runs on them.
TEST_F(ServerPickerGuiTest, ServerRowsShowTheirLatency) {
  for (const auto& [language, dark] : {std::pair{"en", false}, std::pair{"ar", true}}) {
    SCOPED_TRACE(language);
    std::vector<std::shared_ptr<VpnServer>> servers = Sample();
    for (const std::shared_ptr<VpnServer>& server : servers) server->latency = 40 + server->id;
    Serve(servers);
    ASSERT_NO_FATAL_FAILURE(Show({550, 900}, language, dark));
    ASSERT_TRUE(OpenPicker());
    Click(Row(QStringLiteral("Germany")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return Row(QStringLiteral("Berlin")) != nullptr; }));
    Settle();
    const QImage image = view_->grabWindow();
    Save(image, dark ? "server_picker_latency_ar_dark" : "server_picker_latency_en_light");
    const AppLocalizations& texts = lookupAppLocalizations(QString::fromLatin1(language));
    EXPECT_EQ(Row(QStringLiteral("Berlin"))->property("subtitle").toString(),
              ServerPickerModel::latencyText(texts, 42));
    EXPECT_EQ(Row(QStringLiteral("Frankfurt 1"))->property("subtitle").toString(),
              ServerPickerModel::latencyText(texts, 41));
    EXPECT_TRUE(ServerPickerModel::latencyText(texts, 42).endsWith(" ms"));
    for (const std::string& failure : testing::ContrastFailures(Sheet(), image)) {
      ADD_FAILURE() << failure;
    }
    Click(Find(Sheet(), "pickerCloseButton"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->picker() == nullptr; }));
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// From the button's press to the first frame that shows the sheet, the list already cached (as
// it is for 30 s after any fetch). A benchmark: its figure is a time, which the gui tests'
// program runs apart from them.
class ServerPickerBenchmark : public ServerPickerGuiTest {};

TEST_F(ServerPickerBenchmark, OpensOn1000ServersWithinItsGoal) {
  std::vector<std::shared_ptr<VpnServer>> servers;
  for (int id = 1; id <= 1000; ++id) {
    servers.push_back(
        Server(id, QStringLiteral("Node %1").arg(id),
               id <= 600 ? QStringLiteral("Germany") : QStringLiteral("Country %1").arg(id % 40),
               QStringLiteral("\U0001F1E9\U0001F1EA")));
  }
  Serve(servers);
  Await(vpn_->loadServer());
  Show({550, 900}, "en", false);
  for (const bool expanded : {false, true}) {
    // Expanded: manual mode with the country of 600 servers, whose card opens at once.
    vpn_->_setSelection(expanded ? ServerSelectionMode::manual : ServerSelectionMode::automatic,
                        expanded ? std::optional<QString>(QStringLiteral("Germany")) : std::nullopt,
                        std::nullopt);
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
      Await(vpn_->getServers());  // the cache is warm
      bool drawn = false;
      QElapsedTimer timer;
      double ms = -1;
      const auto connection = QObject::connect(
          view_.get(), &QQuickWindow::frameSwapped, view_.get(),
          [&] {
            if (drawn || controller_->picker() == nullptr || !SheetOpen()) return;
            drawn = true;
            ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
          },
          Qt::DirectConnection);
      timer.start();
      Click(Find(card_, "selectServerButton"));
      ASSERT_TRUE(ProcessEventsUntil([&] { return drawn; }));
      QObject::disconnect(connection);
      times.push_back(ms);
      // Every row of the open card is in the list; only those on screen are drawn.
      EXPECT_EQ(controller_->picker()->rowCount(), expanded ? 1 + 41 + 601 : 1 + 41);
      Click(Find(Sheet(), "pickerCloseButton"));
      ASSERT_TRUE(ProcessEventsUntil([&] { return controller_->picker() == nullptr; }));
      Settle();
    }
    const double median = Median(times);
    std::printf(
        "picker opening with 1000 servers%s: %.1f ms median, %.1f ms max of %zu to the "
        "first drawn frame (goal <= %.0f ms)\n",
        expanded ? " (a country of 600 open)" : "", median,
        *std::max_element(times.begin(), times.end()), times.size(), kGoalMs);
    EXPECT_LE(median, kGoalMs);
  }
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tovi::app::testing::GuiProcess process(700, 1000, "server_picker_gui_test");
  tovi::app::TrustBundle::install(QCoreApplication::applicationDirPath() +
                                  "/data/assets/certificates/mozilla-ca.pem");
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
