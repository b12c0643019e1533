/*
 * Checks how values are sorted into channel kinds and how method calls travel through an
 * in-process messenger. The channel tests bind a handler to a channel name, invoke methods under
 * that name on the same messenger, and inspect the responses their callbacks gather. No event loop
 * runs: an answer given inside the handler is recorded before InvokeMethod returns, so assertions
 * follow the calls directly.
 */
#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <vector>

#include "tovi/channel/channel_value.h"
#include "tovi/channel/fake/scripted_channel_handler.h"
#include "tovi/channel/method_channel.h"

namespace tovi::channel {
namespace {

using Kind = MethodResponse::Kind;

TEST(ChannelValueTest, ClassifiesEveryCodecType) {
  struct Case {
    QVariant value;
    ChannelValueKind kind;
  };
  // The last two rows guard against matching by resemblance: a QStringList is not taken for a
  // list, nor a quint32 for one of the integer kinds; both are kCustom. An invalid QVariant and
  // one holding nullptr both count as null.
  const std::vector<Case> cases = {
      {QVariant(), ChannelValueKind::kNull},
      {QVariant::fromValue(nullptr), ChannelValueKind::kNull},
      {QVariant(true), ChannelValueKind::kBool},
      {QVariant(qint32{7}), ChannelValueKind::kInt32},
      {QVariant(qint64{1} << 40), ChannelValueKind::kInt64},
      {QVariant(1.5), ChannelValueKind::kDouble},
      {QVariant(QStringLiteral("x")), ChannelValueKind::kString},
      {QVariant(QVariantList{1, 2}), ChannelValueKind::kList},
      {QVariant(QVariantMap{{"a", 1}}), ChannelValueKind::kStringMap},
      {QVariant::fromValue(ChannelMap{{QVariant(1), QVariant(2)}}), ChannelValueKind::kMap},
      {QVariant(QByteArray("\x01\x02", 2)), ChannelValueKind::kUint8List},
      {QVariant::fromValue(ChannelInt32List{1}), ChannelValueKind::kInt32List},
      {QVariant::fromValue(ChannelInt64List{1}), ChannelValueKind::kInt64List},
      {QVariant::fromValue(ChannelFloat32List{1.0f}), ChannelValueKind::kFloat32List},
      {QVariant::fromValue(ChannelFloat64List{1.0}), ChannelValueKind::kFloat64List},
      {QVariant(QStringList{"a"}), ChannelValueKind::kCustom},
      {QVariant(quint32{3}), ChannelValueKind::kCustom},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the type's name tells which one failed.
    EXPECT_EQ(ClassifyChannelValue(c.value), c.kind) << c.value.metaType().name();
  }
}

TEST(MethodChannelTest, CallReachesHandlerAndIsAnsweredOnce) {
  ChannelMessenger messenger;
  MethodChannel host(messenger, "v2ray");
  std::unique_ptr<MethodResult> kept;
  std::optional<MethodCall> seen;
  // Moving the result out of the handler leaves the call open after InvokeMethod returns, which
  // lets the test see the gap between call and answer.
  host.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    seen = call;
    kept = std::move(result);
  });

  MethodChannel app(messenger, "v2ray");
  std::vector<MethodResponse> replies;
  app.InvokeMethod("status", QVariant(QVariantMap{{"k", 1}}),
                   [&](const MethodResponse& r) { replies.push_back(r); });
  // Fatal, because the checks below dereference the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "status");
  ASSERT_TRUE(seen->arguments.has_value());
  EXPECT_EQ(seen->arguments->toMap().value("k").toInt(), 1);
  EXPECT_TRUE(replies.empty());  // answered later, not by the call itself

  kept->Error("CODE", "text", QVariant(3));
  // Error has already used up the one answer, so this leaves the count at 1 and the kind at
  // kError.
  kept->Success(QVariant(1));  // ignored
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Kind::kError);
  EXPECT_EQ(replies[0].errorCode, "CODE");
  EXPECT_EQ(replies[0].errorMessage, "text");
  EXPECT_EQ(replies[0].errorDetails.toInt(), 3);
}

TEST(MethodChannelTest, AbsentArgumentsDifferFromNull) {
  ChannelMessenger messenger;
  MethodChannel host(messenger, "c");
  std::vector<MethodCall> calls;
  host.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    calls.push_back(call);
    result->Success();
  });
  // Without an argument the handler sees an empty optional; with QVariant() it sees an optional
  // that holds an invalid variant. Hence has_value() is checked before isValid(). Both calls pass
  // an empty callback, so the handler's Success() has no one to tell.
  host.InvokeMethod("a", std::nullopt, {});
  host.InvokeMethod("b", QVariant(), {});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].arguments.has_value());
  ASSERT_TRUE(calls[1].arguments.has_value());
  EXPECT_FALSE(calls[1].arguments->isValid());
}

TEST(MethodChannelTest, WithoutHandlerNotImplemented) {
  ChannelMessenger messenger;
  std::vector<MethodResponse> replies;
  {
    MethodChannel host(messenger, "device_identity");
    host.SetMethodCallHandler(
        [](const MethodCall&, std::unique_ptr<MethodResult> result) { result->Success(1); });
    EXPECT_TRUE(messenger.HasHandler("device_identity"));
  }
  // Deleting the channel removed its handler.
  EXPECT_FALSE(messenger.HasHandler("device_identity"));
  MethodChannel app(messenger, "device_identity");
  // This second channel has the same name but sets no handler, so the response comes from the
  // lookup finding nothing, within the call itself.
  app.InvokeMethod("getWindowsDeviceId", std::nullopt,
                   [&](const MethodResponse& r) { replies.push_back(r); });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Kind::kNotImplemented);
}

TEST(MethodChannelTest, UnansweredResultNeverReplies) {
  ChannelMessenger messenger;
  MethodChannel host(messenger, "c");
  // The result is destroyed unanswered when the lambda returns, and that must not produce a
  // response of its own.
  host.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {});
  int replies = 0;
  host.InvokeMethod("x", std::nullopt, [&](const MethodResponse&) { ++replies; });
  EXPECT_EQ(replies, 0);
}

TEST(ScriptedChannelHandlerTest, AnswersInOrderHoldsAndRecords) {
  ChannelMessenger messenger;
  fake::ScriptedChannelHandler script(messenger, "v2ray");
  script.Answer("isRunning", MethodResponse::Success(false));
  script.Answer("isRunning", MethodResponse::Success(true));
  script.Hold("start");

  MethodChannel app(messenger, "v2ray");
  std::vector<MethodResponse> replies;
  auto keep = [&](const MethodResponse& r) { replies.push_back(r); };
  app.InvokeMethod("isRunning", std::nullopt, keep);
  app.InvokeMethod("isRunning", std::nullopt, keep);
  app.InvokeMethod("isRunning", std::nullopt, keep);  // the last answer repeats
  app.InvokeMethod("start", QVariant(QVariantMap{}), keep);
  app.InvokeMethod("other", std::nullopt, keep);

  // Five calls but four replies, since "start" is held. Replies are in answer order, calls in call
  // order: "other" is call 4 but reply 3, while "start" is call 3 and has no reply yet.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_FALSE(replies[0].value.toBool());
  EXPECT_TRUE(replies[1].value.toBool());
  EXPECT_TRUE(replies[2].value.toBool());
  EXPECT_EQ(replies[3].kind, Kind::kNotImplemented);
  EXPECT_EQ(script.Calls().size(), 5);
  EXPECT_EQ(script.Calls()[3].method, "start");

  ASSERT_EQ(script.HeldCount(), 1);
  // Taking the held result removes it from the script, so the second TakeHeld() below gives null.
  // Its answer is appended last, at index 4.
  auto held = script.TakeHeld();
  held->Error("TIMEOUT", "late");
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[4].errorCode, "TIMEOUT");
  EXPECT_EQ(script.TakeHeld(), nullptr);
}

}  // namespace
}  // namespace tovi::channel
