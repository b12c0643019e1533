// The UI services on the event loop: snack bars queued or replacing the one on screen, with
// their action and duration (shrunk by a time scale); the screen history; the screen's token and
// scope once it left; a detached task's failure reaching the error hooks.
#include <QCoroTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "process_events.h"
#include "ui/shared/detached_task.h"
#include "ui/shared/navigation_model.h"
#include "ui/shared/screen_scope.h"
#include "ui/shared/screen_token.h"
#include "ui/shared/snack_bar_service.h"

namespace tovi::app {
namespace {

using namespace std::chrono_literals;
using testing::ProcessEventsUntil;

// 4 s become 40 ms.
constexpr TimeScale kFast{0.01};

SnackBar Bar(const char* text, std::optional<std::chrono::milliseconds> autoHide = std::nullopt) {
  SnackBar bar;
  bar.text = QString::fromLatin1(text);
  bar.autoHide = autoHide;
  return bar;
}

TEST(SnackBarServiceTest, PlainOnesQueueAndFloatingOnesReplaceTheOneOnScreen) {
  SnackBarService bars(kFast);
  bars.show(Bar("first"));
  bars.show(Bar("second"));
  EXPECT_EQ(bars.text(), "first");
  EXPECT_FALSE(bars.floating());
  EXPECT_EQ(bars.waiting(), 1);

  // The power button's: at once, ahead of the one still waiting.
  bars.showFloating(Bar("floating"));
  EXPECT_EQ(bars.text(), "floating");
  EXPECT_TRUE(bars.floating());
  EXPECT_EQ(bars.waiting(), 1);

  bars.dismiss();
  EXPECT_EQ(bars.text(), "second");
  bars.dismiss();
  EXPECT_FALSE(bars.visible());
  EXPECT_EQ(bars.text(), "");
  bars.dismiss();  // nothing on screen: no change
  EXPECT_FALSE(bars.visible());
}

TEST(SnackBarServiceTest, EachGoesAfterItsOwnDurationAndOneWithoutStays) {
  SnackBarService bars(kFast);
  // Started ahead of the bar's timer, so that it cannot read less than the bar's time.
  QElapsedTimer elapsed;
  elapsed.start();
  bars.show(Bar("default", kSnackBarAutoHide));  // 40 ms
  bars.show(Bar("stays"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return bars.text() == "stays"; }));
  EXPECT_GE(elapsed.elapsed(), 40);

  // Without a duration it is still there long after.
  const auto until = std::chrono::steady_clock::now() + 200ms;
  ProcessEventsUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(bars.text(), "stays");

  // A replaced one's timer does not cut the new one short.
  bars.showFloating(Bar("short", 2000ms));  // 20 ms
  bars.showFloating(Bar("long", 30000ms));  // 300 ms
  const auto later = std::chrono::steady_clock::now() + 100ms;
  ProcessEventsUntil([&] { return std::chrono::steady_clock::now() > later; });
  EXPECT_EQ(bars.text(), "long");
}

TEST(SnackBarServiceTest, TheActionRunsOnceAndHidesItsSnackBar) {
  SnackBarService bars(kFast);
  int pressed = 0;
  SnackBar bar = Bar("with action");
  bar.actionLabel = QStringLiteral("Get Key");
  bar.onAction = [&] {
    ++pressed;
    // What the action shows comes after it.
    bars.show(Bar("from the action"));
  };
  bars.show(std::move(bar));
  bars.show(Bar("next"));
  EXPECT_EQ(bars.actionLabel(), "Get Key");

  bars.pressAction();
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(bars.text(), "next");
  EXPECT_EQ(bars.actionLabel(), "");
  bars.pressAction();  // "next" has no action
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(bars.text(), "from the action");
}

TEST(NavigationModelTest, PushReplaceBackAndANewHomeAfterSignIn) {
  NavigationModel navigation;
  std::vector<NavigationModel::Change> changes;
  QObject::connect(
      &navigation, &NavigationModel::changed,
      [&](NavigationModel::Change change, const QString&, quint64) { changes.push_back(change); });
  const quint64 firstHome = navigation.stack().front().key;
  EXPECT_EQ(navigation.routeNames(), QStringList{"/"});
  EXPECT_FALSE(navigation.back());  // the home screen stays

  navigation.push(QString::fromLatin1(kSettingsRoute));
  navigation.push(QString::fromLatin1(kAccountRoute));
  EXPECT_EQ(navigation.routeNames(), (QStringList{"/", "settings", "account"}));
  EXPECT_TRUE(navigation.back());
  EXPECT_EQ(navigation.current(), "settings");
  navigation.push(QString::fromLatin1(kSignInRoute));
  navigation.push(QString::fromLatin1(kAccountRoute));
  navigation.backToHome();
  EXPECT_EQ(navigation.routeNames(), QStringList{"/"});
  EXPECT_EQ(navigation.stack().front().key, firstHome);

  // Logout: the home screen gives way to a new one.
  navigation.replace(QString::fromLatin1(kHomeRoute));
  EXPECT_EQ(navigation.depth(), 1);
  const quint64 secondHome = navigation.stack().front().key;
  EXPECT_NE(secondHome, firstHome);

  // Sign-in from a pushed page: the whole history becomes one new home screen.
  navigation.push(QString::fromLatin1(kSignInRoute));
  navigation.resetToHome();
  EXPECT_EQ(navigation.routeNames(), QStringList{"/"});
  EXPECT_NE(navigation.stack().front().key, secondHome);

  using Change = NavigationModel::Change;
  EXPECT_EQ(changes, (std::vector<Change>{Change::Pushed, Change::Pushed, Change::Popped,
                                          Change::Pushed, Change::Pushed, Change::Popped,
                                          Change::Replaced, Change::Pushed, Change::Reset}));
}

class Screen : public QObject {};

TEST(ScreenScopeTest, NothingIsShownOrReachedOnceTheScreenLeft) {
  SnackBarService bars(kFast);
  auto scope = std::make_shared<ScreenScope>(&bars, [] { return QStringLiteral("fa"); });
  auto screen = std::make_unique<Screen>();
  const ScreenToken<Screen> token(screen.get(), scope);
  EXPECT_EQ(token.get(), screen.get());
  EXPECT_EQ(scope->languageCode(), "fa");

  scope->showSnackBar(Bar("shown"));
  EXPECT_EQ(bars.text(), "shown");
  scope->end();
  EXPECT_FALSE(scope->mounted());
  EXPECT_EQ(token.get(), nullptr);
  scope->showFloatingSnackBar(Bar("too late"));
  scope->showSnackBar(Bar("too late"));
  EXPECT_EQ(bars.text(), "shown");
  EXPECT_EQ(bars.waiting(), 0);

  // Gone with the controller as well, and with the scope.
  auto other = std::make_shared<ScreenScope>(&bars, nullptr);
  const ScreenToken<Screen> second(screen.get(), other);
  screen.reset();
  EXPECT_EQ(second.get(), nullptr);
  auto third = std::make_unique<Screen>();
  const ScreenToken<Screen> last(third.get(), other);
  other.reset();
  EXPECT_EQ(last.get(), nullptr);
}

class RecordingSink : public ErrorSink {
 public:
  void uncaughtError(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      errors.push_back(QString::fromUtf8(caught.what()));
    }
  }
  std::vector<QString> errors;
};

QCoro::Task<void> FailLater(std::chrono::milliseconds after, bool fail) {
  co_await QCoro::sleepFor(after);
  if (fail) throw std::runtime_error("late failure");
}

TEST(DetachedTaskTest, AFailureAfterAWaitReachesTheErrorHooks) {
  auto sink = std::make_shared<RecordingSink>();
  runDetached(FailLater(20ms, true), sink);
  runDetached(FailLater(10ms, false), sink);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !sink->errors.empty(); }));
  EXPECT_EQ(sink->errors, std::vector<QString>{"late failure"});
}

}  // namespace
}  // namespace tovi::app
