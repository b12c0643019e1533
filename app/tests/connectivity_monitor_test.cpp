// Connectivity changes through Qt's NetworkManager back-end, against a stand-in NetworkManager
// on a private bus that this test process uses as its system bus. The facility keeps the first
// back-end it loads for the life of the process, so the bus and the stand-in serve every test.
#include "services/connectivity_monitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "private_session_bus.h"

namespace tovi::app {
namespace {

using testing::PrivateSessionBus;

constexpr uint kDisconnected = 20;
constexpr uint kConnectedGlobal = 70;
constexpr int kSignalWaitMs = 5000;

class ConnectivityMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<PrivateSessionBus>();
    // Read when the system bus is first used, which is the facility's first load.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().toUtf8());
    manager_ = bus_->start(QStringLiteral(TOVI_STAND_IN_NETWORK_MANAGER), {});
  }
  static void TearDownTestSuite() {
    manager_.reset();
    bus_.reset();
  }

  // Changes the stand-in's manager properties; they come back in one PropertiesChanged.
  static void set(const QVariantMap& properties) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.tovi.StandInNetworkManager"), QStringLiteral("Set"));
    call << properties;
    const QDBusMessage reply = bus_->connection().call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }
  static void setState(uint state) { set({{QStringLiteral("State"), state}}); }

  // Back to connected, with every change of it told and settled before the test begins.
  void SetUp() override {
    ConnectivityMonitor monitor;
    ASSERT_TRUE(monitor.available());
    if (QNetworkInformation::instance()->reachability() ==
        QNetworkInformation::Reachability::Online)
      return;
    QSignalSpy settled(&monitor, &ConnectivityMonitor::connectivitySettled);
    setState(kConnectedGlobal);
    ASSERT_TRUE(settled.wait(kSignalWaitMs));
  }

  static std::unique_ptr<PrivateSessionBus> bus_;
  static std::unique_ptr<testing::BusPeer> manager_;
};

std::unique_ptr<PrivateSessionBus> ConnectivityMonitorTest::bus_;
std::unique_ptr<testing::BusPeer> ConnectivityMonitorTest::manager_;

TEST_F(ConnectivityMonitorTest, LoadsNetworkManagerAndTellsOneChangeThenSettlesAfterTheWait) {
  ConnectivityMonitor monitor;
  // Qt 6.4 on Debian ships this back-end (libqt6network6) and no other for Linux.
  EXPECT_TRUE(QNetworkInformation::availableBackends().contains(QStringLiteral("networkmanager")))
      << QNetworkInformation::availableBackends().join(' ').toStdString();
  EXPECT_EQ(QNetworkInformation::instance()->backendName(), QStringLiteral("networkmanager"));
  EXPECT_EQ(ConnectivityMonitor::results(), QStringLiteral("[ethernet]"));
  QSignalSpy changed(&monitor, &ConnectivityMonitor::connectivityChanged);
  QSignalSpy settled(&monitor, &ConnectivityMonitor::connectivitySettled);
  // The wait starts when the change comes in, between these two clocks' starts.
  QElapsedTimer beforeChange;
  QElapsedTimer sinceChange;

  beforeChange.start();
  setState(kDisconnected);
  ASSERT_TRUE(changed.wait(kSignalWaitMs));
  sinceChange.start();
  ASSERT_TRUE(settled.wait(kSignalWaitMs));
  EXPECT_GE(beforeChange.elapsed(), kConnectivitySettleDelay.count());
  EXPECT_LT(sinceChange.elapsed(), kConnectivitySettleDelay.count() + 200);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("[none]"));

  // Nothing more comes of one change.
  QTest::qWait(static_cast<int>(2 * kConnectivitySettleDelay.count()));
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(settled.size(), 1);
}

TEST_F(ConnectivityMonitorTest, ChangesWithinTheWaitSettleOnceAndALaterChangeAgain) {
  ConnectivityMonitor monitor;
  QSignalSpy changed(&monitor, &ConnectivityMonitor::connectivityChanged);
  QSignalSpy settled(&monitor, &ConnectivityMonitor::connectivitySettled);
  QElapsedTimer beforeFirst;
  QElapsedTimer sinceFirst;

  beforeFirst.start();
  setState(kDisconnected);
  ASSERT_TRUE(changed.wait(kSignalWaitMs));
  sinceFirst.start();
  setState(kConnectedGlobal);
  // The primary connection and the state in one signal: two changes of the facility.
  set({{QStringLiteral("PrimaryConnection"), QVariant::fromValue(QDBusObjectPath("/"))},
       {QStringLiteral("State"), kDisconnected}});
  while (changed.size() < 4) ASSERT_TRUE(changed.wait(kSignalWaitMs));
  ASSERT_LT(sinceFirst.elapsed(), kConnectivitySettleDelay.count());
  EXPECT_TRUE(settled.isEmpty());
  ASSERT_TRUE(settled.wait(kSignalWaitMs));
  // Counted from the first change of the burst, not pushed on by the later ones.
  EXPECT_GE(beforeFirst.elapsed(), kConnectivitySettleDelay.count());
  EXPECT_LT(sinceFirst.elapsed(), kConnectivitySettleDelay.count() + 200);
  EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("[none]"));
  EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("[ethernet]"));
  EXPECT_EQ(changed.last().at(0).toString(), QStringLiteral("[none]"));

  QTest::qWait(static_cast<int>(2 * kConnectivitySettleDelay.count()));
  EXPECT_EQ(settled.size(), 1);
  set({{QStringLiteral("PrimaryConnection"),
        QVariant::fromValue(QDBusObjectPath("/org/freedesktop/NetworkManager/ActiveConnection/1"))},
       {QStringLiteral("State"), kConnectedGlobal}});
  ASSERT_TRUE(settled.wait(kSignalWaitMs));
  EXPECT_EQ(settled.size(), 2);
  EXPECT_EQ(ConnectivityMonitor::results(), QStringLiteral("[ethernet]"));
}

}  // namespace
}  // namespace tovi::app
