// The sign-in and settings pages in a real window on a virtual X display of their own, over the
// real holders (the demo fake backend, the host's real "v2ray" bridge with scripted replies):
// screenshots in the languages and themes that matter, a few pixel checks, and a real
// click-through from the settings route to a program added through Qt's file dialog, stored,
// and the tunnel restarted with it. The frame around a page follows the navigation as the
// home's stack does and shows the snack bar on screen.
#include <QtQml/qqmlextensionplugin.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "contrast_check.h"
#include "gui_process.h"
#include "link_recorder.h"
#include "process_events.h"
#include "qt_print.h"
#include "screen_holders.h"
#include "services/apps_filter_settings.h"
#include "theme/animated_theme.h"
#include "tovi/app/build_settings.h"
#include "ui/shared/qt_translations.h"
#include "utils/json_value.h"
#include "utils/security_key.h"
#include "utils/trust_bundle.h"
#include "virtual_display.h"

Q_IMPORT_QML_PLUGIN(Tovi_AppPlugin)

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::LinkRecorder;
using testing::ProcessEventsUntil;
using testing::ScriptedVpnReply;

// The frame: the root's theme and mirroring, the page of the current route (as the home's stack
// maps them), and the snack bar on screen.
constexpr char kFrame[] = R"(
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Item {
    id: frame
    readonly property bool rtl: themeController.locale === "ar" || themeController.locale === "fa"
    property var pages: ({ "/": "", "settings": "qrc:/qt/qml/Tovi/App/SettingsPage.qml",
                           "signIn": "qrc:/qt/qml/Tovi/App/SignInPage.qml" })
    property var pageProperties: ({})
    readonly property alias page: loader.item

    LayoutMirroring.enabled: rtl
    LayoutMirroring.childrenInherit: true
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    Rectangle {
        objectName: "homeStandIn"
        anchors.fill: parent
        color: appTheme.theme.background
    }
    Loader {
        id: loader
        anchors.fill: parent
    }
    function follow() {
        const props = Object.assign({ "animationsFrozen": true }, frame.pageProperties)
        loader.setSource(frame.pages[navigation.current], props)
    }
    Connections {
        target: navigation
        function onRoutesChanged() { frame.follow() }
    }
    Component.onCompleted: follow()

    Rectangle {
        objectName: "snackBar"
        visible: snackBars.visible
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        height: snackText.implicitHeight + 28
        radius: 8
        color: appTheme.theme.snackBar
        Text {
            id: snackText
            anchors.fill: parent
            anchors.margins: 14
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: snackBars.text
            color: appTheme.theme.onSnackBar
            font.pixelSize: 14
        }
    }
}
)";

testing::GuiProcess* gui = nullptr;

void Save(const QImage& image, const char* name) {
  testing::GuiProcess::save(image, QString::fromLatin1(name));
}

// Items of popups sit under the window's overlay, not under the page: search the visual tree.
QQuickItem* FindItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = FindItem(child, name)) return found;
  }
  return nullptr;
}

QQuickItem* FindButton(QQuickItem* root, const QString& text) {
  if (!root) return nullptr;
  if (root->isVisible() && root->inherits("QQuickAbstractButton") &&
      root->property("text").toString() == text) {
    return root;
  }
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = FindButton(child, text)) return found;
  }
  return nullptr;
}

class ScreensTest : public ::testing::Test {
 protected:
  ScreensTest() {
    QFile file(gui->folder.filePath("Frame.qml"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kFrame);
  }
  ~ScreensTest() override {
    view_.reset();
    engine_.reset();
  }

  // The window on the route, in the language and theme given.
  void Show(const char* route, const char* language, bool dark,
            const QVariantMap& pageProperties = {}) {
    holders_.theme.changeLanguage(QString::fromLatin1(language));
    holders_.theme.setThemeMode(dark ? ThemeController::ThemeMode::Dark
                                     : ThemeController::ThemeMode::Light);
    if (QString::fromLatin1(route) != QLatin1String(kHomeRoute)) {
      holders_.navigation.push(QString::fromLatin1(route));
    }
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    translations_ = std::make_unique<QtTranslations>(holders_.theme, engine_.get());
    animated_ = std::make_unique<AnimatedTheme>(holders_.theme);
    holders_.SetContext(*engine_->rootContext(), *animated_);
    view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(460, 820);
    view_->setInitialProperties({{QStringLiteral("pageProperties"), pageProperties}});
    view_->setSource(QUrl::fromLocalFile(gui->folder.filePath("Frame.qml")));
    ASSERT_NE(view_->rootObject(), nullptr) << view_->errors().value(0).toString().toStdString();
    view_->setColor(animated_->theme().background);
    view_->show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return view_->isExposed(); }));
  }

  QQuickItem* Root() const { return view_->contentItem(); }
  QQuickItem* Item(const char* name) const { return FindItem(Root(), QString::fromLatin1(name)); }
  QQuickItem* WaitFor(const char* name, std::chrono::milliseconds limit = 5s) const {
    QQuickItem* item = nullptr;
    ProcessEventsUntil([&] { return (item = Item(name)) != nullptr; }, limit);
    return item;
  }

  QPoint Centre(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void Click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, Centre(item));
  }
  // A few frames for what the last change moved.
  void Settle() {
    ProcessEventsUntil([] { return false; }, 300ms);
  }
  QImage Shot(const char* name) {
    Settle();
    const QImage image = view_->grabWindow();
    Save(image, name);
    return image;
  }

  // The dialog Qt shows for the page's FileDialog, and its frame (header, list, buttons).
  QObject* ShownDialog() const {
    for (QObject* object : view_->findChildren<QObject*>()) {
      if (object->inherits("QQuickFileDialogImpl") && object->property("opened").toBool()) {
        return object;
      }
    }
    return nullptr;
  }
  QQuickItem* DialogFrame() const {
    QObject* dialog = ShownDialog();
    const auto* content = dialog ? dialog->property("contentItem").value<QQuickItem*>() : nullptr;
    return content ? content->parentItem() : nullptr;
  }

  // As a user sees Qt's dialog: modal over a dimmed page, inside the window, in the theme's
  // colours with readable texts, laid out in the language's direction.
  void ExpectAThemedModalDialog(const QImage& image, bool dark, bool rightToLeft) {
    QObject* dialog = ShownDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("modal").toBool());
    QQuickItem* frame = DialogFrame();
    ASSERT_NE(frame, nullptr);
    const QRectF box = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
    EXPECT_GE(box.left(), 0);
    EXPECT_LE(box.right(), view_->width());
    EXPECT_GE(box.top(), 0);
    EXPECT_LE(box.bottom(), view_->height());
    // The page around it is shaded: darker than the theme's background.
    const QColor page = image.pixelColor(3, view_->height() - 3);
    const QColor background = animated_->theme().background;
    EXPECT_LT(page.lightness(), background.lightness() - (dark ? 4 : 40))
        << page.name().toStdString() << " beside " << background.name().toStdString();
    // The dialog's own colour is the theme's surface.
    const QColor surface = image.pixelColor(box.toRect().topLeft() + QPoint(8, 8));
    EXPECT_LT(std::abs(surface.lightness() - animated_->theme().surface.lightness()), 8)
        << surface.name().toStdString();
    for (const std::string& failure : testing::ContrastFailures(frame, image)) {
      ADD_FAILURE() << failure;
    }
    EXPECT_GE(testing::MeasureTexts(frame, image).size(), 3u);
    // Within a row of the list, the name, the size and the date stand apart.
    std::vector<QRectF> texts;
    std::function<void(QQuickItem*, bool)> visit = [&](QQuickItem* item, bool inRow) {
      if (!item->isVisible()) return;
      const bool row = item->objectName().startsWith(QLatin1String("fileDialogDelegate"));
      if ((inRow || row) && item->inherits("QQuickText") &&
          !item->property("text").toString().trimmed().isEmpty()) {
        const QRectF scene =
            item->mapRectToScene(QRectF(0, 0, item->property("contentWidth").toReal(),
                                        item->property("contentHeight").toReal()));
        for (const QRectF& other : texts) {
          EXPECT_FALSE(scene.intersects(other))
              << "\"" << item->property("text").toString().toStdString() << "\" at " << scene.x()
              << "," << scene.y() << " over another text at " << other.x() << "," << other.y();
        }
        texts.push_back(scene);
      }
      for (QQuickItem* child : item->childItems()) visit(child, inRow || row);
      if (row) texts.clear();
    };
    visit(frame, false);
    // The buttons at the end of the language's reading direction.
    const QRectF footer = FooterButtons(frame);
    ASSERT_FALSE(footer.isEmpty());
    if (rightToLeft) {
      EXPECT_LT(footer.center().x(), box.center().x());
    } else {
      EXPECT_GT(footer.center().x(), box.center().x());
    }
  }

  // Where the dialog's buttons (Open, Cancel) are.
  static QRectF FooterButtons(QQuickItem* frame) {
    QRectF found;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (item->inherits("QQuickDialogButtonBox") && item->isVisible()) {
        found = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      }
      for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(frame);
    return found;
  }

  testing::ScreenHolders holders_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QtTranslations> translations_;
  std::unique_ptr<AnimatedTheme> animated_;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(ScreensTest, SignInWithTheErrorBox) {
  Show("signIn", "en", false);
  QQuickItem* field = WaitFor("accessKeyField");
  ASSERT_NE(field, nullptr);
  Click(field);
  for (const char key : std::string("  WRONG-KEY ")) QTest::keyClick(view_.get(), key);
  // Enter submits nothing.
  QTest::keyClick(view_.get(), Qt::Key_Return);
  Settle();
  EXPECT_TRUE(holders_.backend.Requests("POST", "/api/login_by_code").empty());

  Click(Item("logInButton"));
  ASSERT_NE(WaitFor("errorBox"), nullptr);
  EXPECT_EQ(Item("errorText")->property("text").toString(),
            "The access code is incorrect or expired.");
  ASSERT_EQ(holders_.backend.Requests("POST", "/api/login_by_code").size(), 1u);
  EXPECT_EQ(Json::parse(holders_.backend.Requests("POST", "/api/login_by_code")[0].body)
                .value("code", ""),
            "WRONG-KEY");
  EXPECT_EQ(field->property("text").toString(), "  WRONG-KEY ");
  field->setProperty("focus", false);
  const QImage image = Shot("sign_in_error_en_light");

  // The card is at most 430 wide, centred.
  QQuickItem* card = Item("signInCard");
  EXPECT_LE(card->width(), 430);
  EXPECT_NEAR(card->mapToScene(QPointF(card->width() / 2, 0)).x(), view_->width() / 2.0, 1);
  // The error box is tinted red.
  QQuickItem* box = Item("errorBox");
  const QColor tint = image.pixelColor(box->mapToScene(QPointF(box->width() - 6, 6)).toPoint());
  EXPECT_GT(tint.red(), tint.blue() + 8) << tint.name().toStdString();
}

TEST_F(ScreensTest, SignInWithGetKeyBusyAndTheNoticeRightToLeftDark) {
  // The tunnel is up already; the link takes its time to come.
  holders_.vpn->_setVpnRunning(true);
  tools::FakeReply slow{200, R"({"url":"https://t.me/tovi_connect_demo"})"};
  slow.delay = 200ms;
  holders_.backend.SetReply("GET", "/api/settings/telegram-url", slow);
  LinkRecorder links;
  Show("signIn", "fa", true);
  Click(WaitFor("getKeyButton"));
  ASSERT_NE(WaitFor("getKeySpinner", 1s), nullptr);
  ASSERT_NE(Item("snackBar"), nullptr);
  const QImage image = view_->grabWindow();
  Save(image, "sign_in_get_key_busy_fa_dark");
  EXPECT_FALSE(Item("getKeyButton")->isEnabled());
  EXPECT_EQ(holders_.snackBars.text(),
            "The VPN will start for 10 minutes to let you get the code.");
  // Mirrored: the back arrow leads on the right.
  QQuickItem* back = Item("backButton");
  EXPECT_GT(back->mapToScene(QPointF(0, 0)).x(), view_->width() / 2.0);
  EXPECT_LT(image.pixelColor(5, 200).lightness(), 80)
      << image.pixelColor(5, 200).name().toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item("getKeySpinner") == nullptr; }));
  ASSERT_EQ(links.links.size(), 1u);
  EXPECT_TRUE(links.links[0].toString().startsWith("https://t.me/tovi_connect"));
}

TEST_F(ScreensTest, PerApplicationSettingsInDisallowModeWithTwoPrograms) {
  holders_.preferences->values.insert(QStringLiteral("apps_filter_mode"),
                                      testing::Scrambled("disallow"));
  holders_.preferences->values.insert(
      QStringLiteral("selected_apps"),
      testing::ScrambledList(
          {R"(C:\Program Files\Mozilla Firefox\firefox.exe)",
           R"(D:\Games\Steam\steamapps\common\Some Very Long Game Name\Game.exe)"}));
  Show("settings", "en", false);
  ASSERT_NE(WaitFor("okButton"), nullptr);
  EXPECT_TRUE(Item("okButton")->isEnabled());
  EXPECT_EQ(Item("noAppsLabel"), nullptr);
  const QImage image = Shot("settings_windows_disallow_two_en_light");
  // The disallow choice is the checked one.
  QObject* page = view_->rootObject()->property("page").value<QObject*>();
  ASSERT_NE(page, nullptr);
  QQuickItem* windows = FindItem(qobject_cast<QQuickItem*>(page), "settingsWindowsPage");
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows->property("controller").value<QObject*>()->property("mode").toString(),
            "disallow");
}

TEST_F(ScreensTest, PerApplicationSettingsEmptyRightToLeftDark) {
  Show("settings", "fa", true);
  ASSERT_NE(WaitFor("noAppsLabel"), nullptr);
  const QImage image = Shot("settings_windows_empty_fa_dark");
  EXPECT_LT(image.pixelColor(3, 400).lightness(), 80);
}

TEST_F(ScreensTest, ThePageThatCannotBeOpened) {
  QFile broken(gui->folder.filePath("BrokenSettings.qml"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("import QtQuick\nItem { notAProperty: 1 }\n");
  broken.close();
  Show("settings", "en", false,
       {{QStringLiteral("pageSource"), QUrl::fromLocalFile(broken.fileName())}});
  QQuickItem* error = WaitFor("settingsLoadError");
  ASSERT_NE(error, nullptr);
  const QString text = error->property("text").toString();
  EXPECT_TRUE(text.startsWith("Failed to open settings:\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("notAProperty")) << text.toStdString();
  Shot("settings_cannot_open_en_light");
  // The settings title bar leads back.
  Click(Item("backButton"));
  EXPECT_EQ(holders_.navigation.routeNames(), QStringList{"/"});
}

// While the per-application page is still on its way (a source that accepts and never
// answers), the settings page shows its spinner under its title bar, in both themes.
TEST_F(ScreensTest, TheSpinnerWhileThePageIsObtained) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl source(
      QStringLiteral("http://127.0.0.1:%1/SettingsWindowsPage.qml").arg(silent.serverPort()));
  Show("settings", "en", false, {{QStringLiteral("pageSource"), source}});
  ASSERT_TRUE(ProcessEventsUntil([&] { return silent.hasPendingConnections(); }));
  QQuickItem* spinner = WaitFor("settingsSpinner");
  ASSERT_NE(spinner, nullptr);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (dark) {
      holders_.theme.changeLanguage(QStringLiteral("ar"));
      holders_.theme.setThemeMode(ThemeController::ThemeMode::Dark);
    }
    const QImage image = Shot(dark ? "settings_loading_ar_dark" : "settings_loading_en_light");
    EXPECT_NE(Item("settingsSpinner"), nullptr);
    EXPECT_EQ(Item("settingsWindowsPage"), nullptr);
    EXPECT_EQ(Item("settingsLoadError"), nullptr);
    // The arc is drawn in the primary colour: some pixel of its box is near it.
    const QRect box = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height()))
                          .toRect()
                          .intersected(image.rect());
    const QColor primary = animated_->theme().primary;
    bool drawn = false;
    for (int y = box.top(); y <= box.bottom() && !drawn; ++y) {
      for (int x = box.left(); x <= box.right() && !drawn; ++x) {
        const QColor pixel = image.pixelColor(x, y);
        drawn = std::abs(pixel.red() - primary.red()) + std::abs(pixel.green() - primary.green()) +
                    std::abs(pixel.blue() - primary.blue()) <
                60;
      }
    }
    EXPECT_TRUE(drawn) << primary.name().toStdString();
    EXPECT_NE(Item("backButton"), nullptr);
  }
}

// Qt's dialog in Arabic, opened in the light and in the dark theme.
TEST_F(ScreensTest, TheFileDialogInArabic) {
  QDir(gui->folder.path()).mkpath("programs");
  QFile(gui->folder.filePath("programs/Tool.exe")).open(QIODevice::WriteOnly);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Show("settings", "ar", dark);
    QQuickItem* browse = WaitFor("browseButton");
    ASSERT_NE(browse, nullptr);
    QObject* dialog = nullptr;
    for (QObject* object : view_->rootObject()->findChildren<QObject*>()) {
      if (object->objectName() == "programDialog") dialog = object;
    }
    ASSERT_NE(dialog, nullptr);
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(gui->folder.filePath("programs")));
    Click(browse);
    ASSERT_NE(WaitFor("fileDialogDelegate0"), nullptr);
    ASSERT_TRUE(ProcessEventsUntil([&] { return ShownDialog() != nullptr; }));
    ExpectAThemedModalDialog(
        Shot(dark ? "settings_file_dialog_ar_dark" : "settings_file_dialog_ar"), dark, true);
    // Qt's own buttons and labels in Arabic.
    EXPECT_EQ(FindButton(Root(), QStringLiteral("Open")), nullptr);
    EXPECT_EQ(FindButton(Root(), QStringLiteral("Cancel")), nullptr);
    QStringList labels;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
      if (item->isVisible() && item->inherits("QQuickText")) {
        labels << item->property("text").toString();
      }
      for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(DialogFrame());
    EXPECT_FALSE(labels.contains(QStringLiteral("Filter"))) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains(QString::fromUtf8("عامل التصفية")))
        << labels.join('|').toStdString();
    EXPECT_EQ(dialog->property("title").toString(),
              holders_.theme.texts().value("selectApplication"));
  }
}

// For real: the settings route, Browse, a program picked in the dialog, OK; the stored list and,
// with a connected tunnel, its restart with the new list.
TEST_F(ScreensTest, ClickThroughAddsAProgramAndRestartsTheTunnel) {
  QDir(gui->folder.path()).mkpath("programs");
  QFile(gui->folder.filePath("programs/Tool.exe")).open(QIODevice::WriteOnly);
  QFile(gui->folder.filePath("programs/notes.txt")).open(QIODevice::WriteOnly);
  const QString tool = QDir::toNativeSeparators(gui->folder.filePath("programs/Tool.exe"));

  holders_.ScriptPlainReplies();
  holders_.host.script(QStringLiteral("isRunning"),
                       {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});
  QCoro::Task<void> load = holders_.vpn->loadFastestServer();
  ProcessEventsUntil([&] { return holders_.vpn->currentServer() != nullptr; }, 10s);
  ASSERT_NE(holders_.vpn->currentServer(), nullptr);
  QCoro::Task<void> start = holders_.vpn->startVpn(std::nullopt, holders_.vpn->currentServer());
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return holders_.vpn->viewState() == VpnViewState::connected; }, 10s))
      << static_cast<int>(holders_.vpn->viewState()) << " "
      << holders_.vpn->error().value_or(QString()).toStdString() << " "
      << holders_.host.methods().join(' ').toStdString();
  const std::size_t before = holders_.host.requests().size();
  holders_.host.script(
      QStringLiteral("isRunning"),
      {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});

  Show("/", "en", false);
  // The home's settings entry.
  holders_.navigation.push(QString::fromLatin1(kSettingsRoute));
  QQuickItem* browse = WaitFor("browseButton");
  ASSERT_NE(browse, nullptr);
  for (QObject* object : view_->rootObject()->findChildren<QObject*>()) {
    if (object->objectName() == "programDialog") {
      object->setProperty("currentFolder", QUrl::fromLocalFile(gui->folder.filePath("programs")));
    }
  }
  Click(browse);
  // Qt's dialog lists the folder on a thread of its own and rebuilds its rows when a later
  // listing lands, so a row found early may be gone by the click: its rows are taken once the
  // programs folder is listed through the filter, and each item is looked up where it is used.
  const QUrl programs = QUrl::fromLocalFile(gui->folder.filePath("programs"));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    QQuickItem* list = Item("fileDialogListView");
    const QObject* model = list ? list->property("model").value<QObject*>() : nullptr;
    if (!model || model->property("folder").toUrl() != programs) return false;
    const QMetaProperty status =
        model->metaObject()->property(model->metaObject()->indexOfProperty("status"));
    return QByteArray(status.enumerator().valueToKey(status.read(model).toInt())) == "Ready";
  }));
  ASSERT_NE(WaitFor("fileDialogDelegate0"), nullptr);
  // Clicks only once the dialog's opening transition has run: on a busy machine a click during it
  // can land beside the dialog, which closes it.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    for (QObject* object : view_->findChildren<QObject*>()) {
      if (object->inherits("QQuickFileDialogImpl") && object->property("opened").toBool()) {
        return true;
      }
    }
    return false;
  }));
  ExpectAThemedModalDialog(Shot("settings_file_dialog_click_en_light"), false, false);
  // The filter shows programs only.
  EXPECT_EQ(Item("fileDialogDelegate1"), nullptr);
  Click(Item("fileDialogDelegate0"));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    QQuickItem* open = FindButton(Root(), QStringLiteral("Open"));
    return open && open->isEnabled();
  }));
  // The chosen row and an enabled Open read as well.
  ExpectAThemedModalDialog(Shot("settings_file_dialog_chosen_en_light"), false, false);
  Click(FindButton(Root(), QStringLiteral("Open")));
  ASSERT_TRUE(ProcessEventsUntil([&] { return Item("fileDialogDelegate0") == nullptr; }));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    QQuickItem* field = Item("pathField");
    return field && field->property("text").toString() == tool;
  })) << Item("pathField")->property("text").toString().toStdString();
  Shot("settings_windows_program_added_en_light");

  // At the holders' scale a notice hides after 200 ms, which a loaded machine can spend on one
  // frame of the home's return: every notice shown is recorded, not sampled once home.
  QStringList notices;
  QObject::connect(&holders_.snackBars, &SnackBarService::currentChanged, view_.get(), [&] {
    if (holders_.snackBars.visible()) notices << holders_.snackBars.text();
  });
  Click(Item("okButton"));
  // The tunnel restarts with the new list: OK shows its spinner meanwhile.
  if (ProcessEventsUntil([&] {
        QQuickItem* spinner = Item("okSpinner");
        return spinner && spinner->isVisible();
      })) {
    Shot("settings_windows_saving_en_light");
  } else {
    ADD_FAILURE() << "the saving spinner was never shown";
  }
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return holders_.navigation.routeNames() == QStringList{"/"}; }, 10s));
  EXPECT_EQ(holders_.vpn->viewState(), VpnViewState::connected);
  EXPECT_EQ(notices, QStringList{"Settings saved. Reconnect VPN to apply changes."});
  if (holders_.snackBars.visible()) {
    Save(view_->grabWindow(), "settings_saved_snack_bar_en_light");
  } else {
    std::printf("the saved notice hid before the home was back: no screenshot of it this run\n");
  }
  EXPECT_EQ(holders_.vpn->selectedApps(), QStringList{tool});
  EXPECT_EQ(SecurityKey::decodeWithKey(
                holders_.preferences->values.value(QStringLiteral("selected_apps")).toString()),
            QString::fromUtf8(encodeJson(Json::array({toStdString(tool)}))));
  std::vector<nlohmann::json> starts;
  QStringList calls;
  const std::vector<testing::SentVpnRequest> requests = holders_.host.requests();
  for (std::size_t at = before; at < requests.size(); ++at) {
    if (requests[at].method == "logConnectionProbe") continue;
    calls << requests[at].method;
    if (requests[at].method == "start") starts.push_back(requests[at].args);
  }
  EXPECT_EQ(calls.mid(0, 2), (QStringList{"stop", "isRunning"}));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["apps_filter_mode"], "allow");
  EXPECT_EQ(starts[0]["selected_apps"], nlohmann::json::array({toStdString(tool)}));
}

}  // namespace
}  // namespace tovi::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Qt's own dialog, drawn in the window: no desktop's dialog answers here.
  qunsetenv("QT_QPA_PLATFORMTHEME");
  tovi::app::testing::GuiProcess process(900, 1000, "sign_in_settings_screens_test");
  tovi::app::TrustBundle::install(QString::fromUtf8(tovi::app::build::kTrustBundlePath));
  QQuickStyle::setStyle(QStringLiteral("Material"));
  tovi::app::gui = &process;
  const int result = RUN_ALL_TESTS();
  tovi::app::gui = nullptr;
  return result;
}
