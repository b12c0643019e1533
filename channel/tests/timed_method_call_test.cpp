// The awaitable call with a time-out, on a real event loop.
#include "tovi/channel/timed_method_call.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "tovi/channel/fake/scripted_channel_handler.h"

namespace tovi::channel {
namespace {

using namespace std::chrono_literals;
using Kind = MethodResponse::Kind;

// The answer, or the time-out's text.
using Outcome = std::variant<MethodResponse, std::string>;

Outcome Call(MethodChannel& channel, const QString& method, std::chrono::milliseconds limit) {
  Outcome outcome;
  auto call = [&]() -> QCoro::Task<bool> {
    const std::optional<QVariant> arguments = QVariant(QVariantMap{{"k", 1}});
    try {
      outcome = co_await CallMethod(channel, method, arguments, limit);
    } catch (const MethodCallTimeout& error) {
      outcome = std::string(error.what());
    }
    co_return true;
  };
  QCoro::waitFor(call());
  return outcome;
}

class TimedMethodCallTest : public ::testing::Test {
 protected:
  ChannelMessenger messenger;
  fake::ScriptedChannelHandler host{messenger, "v2ray"};
  MethodChannel app{messenger, "v2ray"};
};

TEST_F(TimedMethodCallTest, AnswersGivenDuringTheCallAreUsedAtOnce) {
  host.Answer("isRunning", MethodResponse::Success(true));
  host.Answer("stop", MethodResponse::Error("TIMEOUT", "pipe", QVariant(7)));
  QElapsedTimer timer;
  timer.start();
  const Outcome running = Call(app, "isRunning", 5s);
  const Outcome stop = Call(app, "stop", 5s);
  const Outcome missing = Call(app, "tunnelState", 5s);
  EXPECT_LT(timer.elapsed(), 1000);  // nothing waited for its time-out

  ASSERT_TRUE(std::holds_alternative<MethodResponse>(running));
  EXPECT_EQ(std::get<MethodResponse>(running).value, QVariant(true));
  ASSERT_TRUE(std::holds_alternative<MethodResponse>(stop));
  EXPECT_EQ(std::get<MethodResponse>(stop).errorCode, "TIMEOUT");
  EXPECT_EQ(std::get<MethodResponse>(stop).errorDetails, QVariant(7));
  ASSERT_TRUE(std::holds_alternative<MethodResponse>(missing));
  EXPECT_EQ(std::get<MethodResponse>(missing).kind, Kind::kNotImplemented);
  ASSERT_EQ(host.Calls().size(), 3);
  EXPECT_EQ(host.Calls()[0].arguments, QVariant(QVariantMap{{"k", 1}}));
}

TEST_F(TimedMethodCallTest, LaterAnswerWithinTheLimit) {
  host.Hold("start");
  QTimer::singleShot(50, [this] {
    if (auto result = host.TakeHeld()) result->Success(QStringLiteral("done"));
  });
  const Outcome outcome = Call(app, "start", 5s);
  ASSERT_TRUE(std::holds_alternative<MethodResponse>(outcome));
  EXPECT_EQ(std::get<MethodResponse>(outcome).value, QVariant(QStringLiteral("done")));
}

TEST_F(TimedMethodCallTest, UnansweredCallTimesOutAndItsLateAnswerIsDropped) {
  host.Hold("runHelper");
  QElapsedTimer timer;
  timer.start();
  const Outcome outcome = Call(app, "runHelper", 100ms);
  const qint64 waited = timer.elapsed();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("v2ray.runHelper"), std::string::npos);
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 2000);

  // The late answer, and a late answer after the caller's own state is gone, do nothing.
  std::unique_ptr<MethodResult> late = host.TakeHeld();
  ASSERT_TRUE(late);
  late->Success(true);
  EXPECT_TRUE(late->Answered());
}

// The limit is a precise timer: no unanswered call ends before it (a coarse one fires up to 5 %
// early, which the start's 85 s and the stop's 40 s must not). Limits of all phases of the
// coarse timers' rounding.
TEST_F(TimedMethodCallTest, NoCallTimesOutBeforeItsLimit) {
  for (int i = 0; i < 12; ++i) {
    const std::chrono::milliseconds limit{143 + 7 * i};
    host.Hold("start");
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = Call(app, "start", limit);
    const qint64 waited = timer.nsecsElapsed();
    EXPECT_TRUE(std::holds_alternative<std::string>(outcome)) << limit.count();
    EXPECT_GE(waited, std::chrono::nanoseconds(limit).count()) << limit.count();
    if (std::unique_ptr<MethodResult> late = host.TakeHeld()) late->Success(true);
  }
}

TEST_F(TimedMethodCallTest, TimerOfAnAnsweredCallLeavesTheNextCallAlone) {
  // The time-out's timer outlives a call that was answered first: its firing finds no call.
  host.Answer("isRunning", MethodResponse::Success(false));
  host.Hold("stop");
  QTimer::singleShot(20, [this] {
    if (auto result = host.TakeHeld()) result->Success(QVariant());
  });
  const Outcome stop = Call(app, "stop", 60ms);
  ASSERT_TRUE(std::holds_alternative<MethodResponse>(stop));
  // Past the first call's limit, a second call runs to its own answer undisturbed.
  QElapsedTimer timer;
  timer.start();
  host.Hold("isRunning");
  QTimer::singleShot(150, [this] {
    if (auto result = host.TakeHeld()) result->Success(true);
  });
  const Outcome running = Call(app, "isRunning", 1s);
  ASSERT_TRUE(std::holds_alternative<MethodResponse>(running));
  EXPECT_EQ(std::get<MethodResponse>(running).value, QVariant(true));
  EXPECT_GE(timer.elapsed(), 140);
}

}  // namespace
}  // namespace tovi::channel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
