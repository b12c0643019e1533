// The desktop's light/dark setting over D-Bus, against a stand-in portal on a private session
// bus, and the theme controller's system mode following it.
#include "theme/portal_color_scheme.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>

#include "memory_preferences_store.h"
#include "private_session_bus.h"
#include "theme/theme_controller.h"

namespace tovi::app {
namespace {

using Scheme = SystemColorScheme::Scheme;
using testing::PrivateSessionBus;

// Namespace and key of the one setting these tests treat as the colour scheme. setColorScheme and
// the forged signal both use the pair, so a signal that names them can be told from the portal's
// only by its sender.
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
// Upper bound for each single wait, not a delay: a wait ends as soon as its signal comes, so only
// a failing test takes the full 5 s.
constexpr int kSignalWaitMs = 5000;

class PortalColorSchemeTest : public ::testing::Test {
 protected:
  // Call this before makeScheme, so that the portal is there for the scheme's first read. A test
  // without this call has a bus with no portal on it.
  void startPortal(const QStringList& arguments) {
    portal_ = bus_.start(QStringLiteral(TOVI_STAND_IN_PORTAL), arguments);
  }

  // Changes a value in the stand-in, which then signals the change; waits for its answer.
  void setInPortal(const QString& space, const QString& key, uint value) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.tovi.StandInPortal"),
        QStringLiteral("Set"));
    call << space << key << value;
    // The call blocks without running the event loop, so the change it causes is still to be
    // delivered when it returns. That is why callers can start waiting for the change after this
    // function and not miss it.
    const QDBusMessage reply = bus_.connection().call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }
  void setColorScheme(uint value) {
    setInPortal(QLatin1String(kAppearance), QLatin1String(kColorScheme), value);
  }

  static void waitSettled(SystemColorScheme& scheme) {
    // The spy comes before the check, and the check before the wait: a scheme that has already
    // settled would not signal again, and the wait would run into its limit.
    QSignalSpy settled(&scheme, &SystemColorScheme::settledChanged);
    if (!scheme.settled()) {
      ASSERT_TRUE(settled.wait(kSignalWaitMs));
    }
  }

  static void waitForScheme(SystemColorScheme& scheme, Scheme expected) {
    // Values in between are passed over: each change ends one wait, and the loop goes on until the
    // expected scheme is there. It returns at once if the scheme already matches.
    QSignalSpy changed(&scheme, &SystemColorScheme::schemeChanged);
    while (scheme.scheme() != expected) ASSERT_TRUE(changed.wait(kSignalWaitMs));
  }

  std::unique_ptr<PortalColorScheme> makeScheme() {
    return std::make_unique<PortalColorScheme>(bus_.connection());
  }

  // Declared before portal_, so it is destroyed after it: the portal's peer goes while its bus
  // still exists.
  PrivateSessionBus bus_;
  std::unique_ptr<testing::BusPeer> portal_;
};

struct ReadCase {
  QStringList arguments;
  Scheme scheme;
};

// GoogleTest finds this overload by the argument's type and names a failing case by its portal
// arguments instead of printing raw bytes.
void PrintTo(const ReadCase& read, std::ostream* out) {
  *out << "portal " << read.arguments.join(' ').toStdString();
}

class PortalReadTest : public PortalColorSchemeTest,
                       public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PortalReadTest, FirstAnswer) {
  startPortal(GetParam().arguments);
  auto scheme = makeScheme();
  waitSettled(*scheme);
  EXPECT_EQ(scheme->scheme(), GetParam().scheme) << GetParam().arguments.join(' ').toStdString();
}

// The values map as 1 to dark, 2 to light and 0 to no preference; 7 stands for a number outside
// these and must end as unknown, as must a portal started with no value. In the case with a change
// before the answer, the read would give light (2) and the signal dark (1), so dark shows which
// one won.
INSTANTIATE_TEST_SUITE_P(
    Portals, PortalReadTest,
    ::testing::Values(ReadCase{{"--value", "1"}, Scheme::dark},
                      ReadCase{{"--value", "2"}, Scheme::light},
                      ReadCase{{"--value", "0"}, Scheme::noPreference},
                      ReadCase{{"--value", "7"}, Scheme::unknown},
                      // An older portal answers Read only, with the value wrapped twice.
                      ReadCase{{"--version", "1", "--value", "1"}, Scheme::dark},
                      // A change signalled before the read's answer is newer than the answer.
                      ReadCase{{"--value", "2", "--change-before-answer", "1"}, Scheme::dark},
                      ReadCase{{}, Scheme::unknown}));

TEST_F(PortalColorSchemeTest, SystemModeFollowsThePortalAndOtherModesDoNot) {
  startPortal({"--value", "1"});
  auto owned = makeScheme();
  // Taken before the move below: the controller receives the pointer, while the object stays where
  // it is and the test can still watch it.
  PortalColorScheme& scheme = *owned;
  ThemeController controller(std::make_shared<testing::MemoryPreferencesStore>(), std::move(owned));
  waitSettled(scheme);
  EXPECT_TRUE(controller.dark());
  EXPECT_TRUE(controller.theme().isDark);

  // Created after the scheme has settled, so the count starts from dark. The values 2, 1, 0 then
  // turn dark to false, true, false: three changes, with no preference counting as light.
  QSignalSpy darkChanged(&controller, &ThemeController::darkChanged);
  setColorScheme(2);
  ASSERT_TRUE(darkChanged.wait(kSignalWaitMs));
  EXPECT_FALSE(controller.dark());
  setColorScheme(1);
  ASSERT_TRUE(darkChanged.wait(kSignalWaitMs));
  EXPECT_TRUE(controller.dark());
  setColorScheme(0);
  ASSERT_TRUE(darkChanged.wait(kSignalWaitMs));
  EXPECT_FALSE(controller.dark());
  EXPECT_EQ(darkChanged.size(), 3);

  // The controller is already light here, so this emits nothing. The portal's next change is
  // awaited on the scheme itself, because a wait for darkChanged would time out when all is well.
  controller.setThemeMode(ThemeController::ThemeMode::Light);
  setColorScheme(1);
  waitForScheme(scheme, Scheme::dark);
  EXPECT_FALSE(controller.dark());
  controller.setThemeMode(ThemeController::ThemeMode::Dark);
  setColorScheme(2);
  waitForScheme(scheme, Scheme::light);
  EXPECT_TRUE(controller.dark());
  EXPECT_EQ(darkChanged.size(), 4);  // only the change to dark mode itself

  // The portal's last value was 2, so returning to system mode must give light at once, without a
  // new signal from the portal.
  controller.setThemeMode(ThemeController::ThemeMode::System);
  EXPECT_FALSE(controller.dark());
  EXPECT_EQ(darkChanged.size(), 5);
}

TEST_F(PortalColorSchemeTest, TakesChangesOnlyFromThePortalAndOnlyOfItsKey) {
  startPortal({"--value", "2"});
  auto scheme = makeScheme();
  waitSettled(*scheme);
  QSignalSpy changed(scheme.get(), &SystemColorScheme::schemeChanged);

  // Another peer on the bus sends the portal's signal from the portal's path.
  QDBusConnection forger = bus_.connect();
  QDBusMessage forged = QDBusMessage::createSignal(
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
  // The value is wrapped in a QDBusVariant to travel as a D-Bus variant holding an unsigned 1,
  // which would mean dark if the sender were believed.
  forged << QLatin1String(kAppearance) << QLatin1String(kColorScheme)
         << QVariant::fromValue(QDBusVariant(1u));
  ASSERT_TRUE(forger.send(forged));
  // A round trip on the forger's connection: the bus has routed its signal before this answer.
  EXPECT_TRUE(forger.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")));
  // The portal changes another key of the namespace, then the colour scheme.
  setInPortal(QLatin1String(kAppearance), QStringLiteral("contrast"), 1);
  setColorScheme(0);

  // This last change serves as the end marker. Had the forged 1 or the contrast's 1 been taken,
  // the scheme would have gone from light to dark first, and the count below would be 2.
  waitForScheme(*scheme, Scheme::noPreference);
  ASSERT_EQ(changed.size(), 1);
}

TEST_F(PortalColorSchemeTest, NoPortalIsUnknownWithinTheLimit) {
  QElapsedTimer elapsed;
  elapsed.start();
  auto scheme = makeScheme();
  waitSettled(*scheme);
  // Staying below the limit shows that the missing service itself ended the read, not the timer
  // that a silent portal needs.
  EXPECT_LT(elapsed.elapsed(), kPortalAnswerLimit.count());
  EXPECT_EQ(scheme->scheme(), Scheme::unknown);
}

TEST(PortalColorSchemeNoBusTest, NoBusIsUnknownAtOnce) {
  // No connection has this name, so Qt gives a disconnected one. The scheme must settle within its
  // constructor: this test runs no event loop.
  PortalColorScheme scheme{QDBusConnection(QStringLiteral("tovi-no-such-bus"))};
  EXPECT_TRUE(scheme.settled());
  EXPECT_EQ(scheme.scheme(), Scheme::unknown);
}

TEST_F(PortalColorSchemeTest, SilentPortalIsUnknownAtTheLimitWithoutBlocking) {
  // The silent portal holds 1, so an answer that did get through would show up as dark instead of
  // unknown.
  startPortal({"--silent", "--value", "1"});
  QElapsedTimer elapsed;
  elapsed.start();
  auto owned = makeScheme();
  PortalColorScheme& scheme = *owned;
  ThemeController controller(std::make_shared<testing::MemoryPreferencesStore>(), std::move(owned));
  EXPECT_LT(elapsed.elapsed(), 100);  // the read does not hold up the start
  EXPECT_FALSE(scheme.settled());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);

  waitSettled(scheme);
  EXPECT_GE(elapsed.elapsed(), kPortalAnswerLimit.count() - 50);
  EXPECT_LT(elapsed.elapsed(), kPortalAnswerLimit.count() + 1000);
  // One tick per 20 ms is the most that can come, and half of that is enough on a slow machine: a
  // limit of 1000 ms would allow 50 ticks and require 25. A blocking read would leave the count
  // near zero.
  EXPECT_GE(ticks, kPortalAnswerLimit.count() / 20 / 2);  // the event loop kept running
  EXPECT_EQ(scheme.scheme(), Scheme::unknown);
  EXPECT_FALSE(controller.dark());
}

}  // namespace
}  // namespace tovi::app
