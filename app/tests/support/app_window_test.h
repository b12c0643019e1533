// The application's start-up in a window, as the host runs it, with the holders over the test
// peers: the fake backend (its demo data), in-memory stores, the host's real "v2ray" bridge with
// scripted service replies and a scripted "device_identity" channel. The session starts signed
// out unless told otherwise. A fixture for screen tests whose process is a GuiProcess.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "demo_data.h"
#include "fake_backend.h"
#include "fake_network_service.h"
#include "gui_process.h"
#include "memory_preferences_store.h"
#include "memory_secure_store.h"
#include "process_events.h"
#include "scripted_vpn_host.h"
#include "startup/app_main.h"
#include "tovi/channel/fake/scripted_channel_handler.h"
#include "utils/time_scale.h"
#include "vpn_test_parts.h"

namespace tovi::app::testing {

// The first item of the tree (popups included) with the name; a hidden one (a closed menu's, a
// covered page) only when asked for.
inline QQuickItem* Find(QQuickItem* root, const QString& name, bool hiddenToo = false) {
  if (!root) return nullptr;
  if (root->objectName() == name && (hiddenToo || root->isVisible())) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = Find(child, name, hiddenToo)) return found;
  }
  return nullptr;
}

inline QRectF SceneRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

inline bool Near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

class AppWindowTest : public ::testing::Test {
 protected:
  explicit AppWindowTest(GuiProcess& gui) : gui_(gui) {
    tools::InstallDemo(backend_);
    identity_.Answer(QStringLiteral("getWindowsDeviceId"),
                     channel::MethodResponse::Success(QStringLiteral("machine")));
  }

  ~AppWindowTest() override {
    // As the host does: the window and the engine before the application.
    view_.reset();
    engine_.reset();
    main_.reset();
  }

  // A remembered session with a token valid for ten minutes.
  void SignIn() {
    secure_->values.insert(QStringLiteral("access_token"), QStringLiteral("tok"));
    secure_->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref"));
    secure_->values.insert(QStringLiteral("expires_at"),
                           QDateTime::currentDateTime().addSecs(600).toString(
                               QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    preferences_->setValue(QStringLiteral("remember_me"), true);
  }

  // Starts in the stored theme and language, the waits shrunk by the scale; the launch check
  // finds no tunnel, the internet check (on loopback) none either. Returns once the stored values
  // are read (just after the first frame) and the theme's change has run.
  void Start(const QByteArray& stored, QSize size, TimeScale scale) {
    vpnHost_.script("isRunning", {ScriptedVpnReply::ok(false)});
    gui_.storePreferences(stored);
    engine_ = std::make_unique<QQmlEngine>();
    view_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view_->resize(size);
    AppHolders::Parts parts;
    parts.preferences = storedPreferences_ ? storedPreferences_ : preferences_;
    parts.auth = std::make_shared<AuthService>(
        secure_, QUrl(QString::fromStdString(backend_.BaseUrl())), online_, scale);
    parts.network = online_;
    parts.scale = scale;
    parts.adjustVpn = [adjust = adjustVpn_](VpnProvider::Parts& vpn) {
      UseLoopbackPeers(vpn);
      vpn.hasInternet = []() -> QCoro::Task<bool> { co_return false; };
      if (adjust) adjust(vpn);
    };
    main_ = std::make_unique<AppMain>(AppHost{*engine_, *view_, messenger_, gui_.folder.path(), {}},
                                      std::move(parts));
    int frames = 0;
    QObject::connect(view_.get(), &QQuickWindow::frameSwapped, view_.get(), [this, &frames] {
      if (++frames == 1 && firstFrame_) firstFrame_();
    });
    view_->show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return frames > 0; }));
    ProcessEventsUntil([] { return false; }, std::chrono::milliseconds(400));
    QObject::disconnect(view_.get(), &QQuickWindow::frameSwapped, nullptr, nullptr);
  }

  // A real click on the item's centre.
  void Click(const QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                      SceneRect(item).center().toPoint());
  }

  GuiProcess& gui_;
  // Called as the first frame is swapped (the basic render loop: on this thread), when set
  // before Start.
  std::function<void()> firstFrame_;
  // Applied to the connection holder's parts after the defaults above, when set before Start.
  std::function<void(VpnProvider::Parts&)> adjustVpn_;
  tools::FakeBackend backend_;
  std::shared_ptr<MemoryPreferencesStore> preferences_ = std::make_shared<MemoryPreferencesStore>();
  // In place of preferences_ when set before Start (a store on a real file).
  std::shared_ptr<PreferencesStore> storedPreferences_;
  std::shared_ptr<MemorySecureStore> secure_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<FakeNetworkService> online_ = std::make_shared<FakeNetworkService>(true);
  channel::ChannelMessenger messenger_;
  channel::fake::ScriptedChannelHandler identity_{messenger_, QStringLiteral("device_identity")};
  ScriptedVpnHost vpnHost_{messenger_};
  std::unique_ptr<AppMain> main_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickView> view_;
};

}  // namespace tovi::app::testing
