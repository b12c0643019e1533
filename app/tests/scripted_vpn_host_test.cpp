// The scripted host through the plain channel API: the real bridge's conversion, FIFO worker
// and posted completions carry the scripted replies, errors, "not implemented" and delays.
#include "scripted_vpn_host.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <vector>

#include "process_events.h"
#include "services/helper_result.h"
#include "tovi/channel/method_channel.h"

namespace tovi::app::testing {
namespace {

using namespace std::chrono_literals;
using channel::MethodResponse;
using nlohmann::json;

// Drives a scripted VPN host through a method channel and checks both the answers and the requests
// the host recorded. Each fixture test sets replies per method name, sends calls with Invoke, runs
// the event loop in WaitForReplies and reads replies_ in order of arrival. Host and channel share
// one messenger, declared first because both are built from it. The last test builds the same
// parts by hand, since it must destroy the host while calls are pending.
class ScriptedVpnHostTest : public ::testing::Test {
 protected:
  void Invoke(const QString& method, std::optional<QVariant> arguments = std::nullopt) {
    channel_.InvokeMethod(method, std::move(arguments),
                          [this](const MethodResponse& reply) { replies_.push_back(reply); });
  }
  // Completions reach replies_ only while the event loop runs, so this runs it until enough have
  // arrived; false means they did not come in time.
  bool WaitForReplies(std::size_t count) {
    return ProcessEventsUntil([&] { return replies_.size() >= count; });
  }

  channel::ChannelMessenger messenger_;
  ScriptedVpnHost host_{messenger_};
  channel::MethodChannel channel_{messenger_, "v2ray"};
  std::vector<MethodResponse> replies_;
};

TEST_F(ScriptedVpnHostTest, RepliesArriveAsChannelValues) {
  // 5000000000 does not fit in 32 bits, so a conversion through int would lose it.
  host_.script("trafficStats",
               {ScriptedVpnReply::ok({{"download_bytes", 5000000000LL}, {"upload_bytes", 7}})});
  host_.script("runHelper",
               {ScriptedVpnReply::ok(
                   {{"exitCode", 3}, {"message", "core"}, {"ok", false}, {"timedOut", false}})});
  Invoke("trafficStats");
  Invoke(
      "runHelper",
      QVariantMap{{"action", "start"}, {"serverHost", "vpn.example.test"}, {"timeoutMs", "20000"}});
  ASSERT_TRUE(WaitForReplies(2));

  ASSERT_EQ(replies_[0].kind, MethodResponse::Kind::kSuccess);
  const QVariantMap stats = replies_[0].value.toMap();
  EXPECT_EQ(stats.value("download_bytes").metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(stats.value("download_bytes").toLongLong(), 5000000000LL);

  ASSERT_EQ(replies_[1].kind, MethodResponse::Kind::kSuccess);
  const HelperResult helper = HelperResult::fromMap(replies_[1].value.toMap());
  EXPECT_EQ(helper.exitCode, 3);
  EXPECT_FALSE(helper.ok);
  EXPECT_EQ(helper.message, "core");

  const std::vector<SentVpnRequest> sent = host_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].args, json::object());
  EXPECT_EQ(sent[0].readTimeout, 1000ms);
  EXPECT_EQ(
      sent[1].args,
      (json{{"action", "start"}, {"serverHost", "vpn.example.test"}, {"timeoutMs", "20000"}}));
  // Equals the timeoutMs argument, which travels as the text "20000"; the call without arguments
  // is expected at 1000 ms.
  EXPECT_EQ(sent[1].readTimeout, 20000ms);
}

TEST_F(ScriptedVpnHostTest, ErrorsAndNotImplementedArrive) {
  host_.script("start", {ScriptedVpnReply::error(
                            "VPN_IN_USE", "The VPN is already controlled by another app window")});
  host_.script("stop", {ScriptedVpnReply::unavailable()});
  Invoke("start", QVariantMap{{"config_data", "{}"},
                              {"apps_filter_mode", "allow"},
                              {"selected_apps", QVariantList{"C:/a.exe"}}});
  Invoke("stop");
  Invoke("getXrayLastError");  // unscripted
  // A QStringList is not a channel value: refused at once, never sent.
  Invoke("start", QVariantMap{{"selected_apps", QStringList{"C:/a.exe"}}});
  // Four answers for three sent calls: the refused one lands at index 0 and shifts the others, so
  // the first start is replies_[1].
  ASSERT_TRUE(WaitForReplies(4));

  EXPECT_EQ(replies_[0].errorCode, "INVALID_ARGUMENT");  // answered before the worker's
  EXPECT_EQ(replies_[0].errorMessage, "Unsupported Windows method argument");
  EXPECT_EQ(replies_[1].kind, MethodResponse::Kind::kError);
  EXPECT_EQ(replies_[1].errorCode, "VPN_IN_USE");
  EXPECT_EQ(replies_[1].errorMessage, "The VPN is already controlled by another app window");
  EXPECT_FALSE(replies_[1].errorDetails.isValid());
  EXPECT_EQ(replies_[2].kind, MethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(replies_[3].kind, MethodResponse::Kind::kNotImplemented);
  // start is listed once although it was invoked twice, which shows that the refused call did not
  // reach the host.
  EXPECT_EQ(host_.methods(), (QStringList{"start", "stop", "getXrayLastError"}));
  EXPECT_EQ(host_.requests()[0].args["selected_apps"], json::array({"C:/a.exe"}));
}

TEST_F(ScriptedVpnHostTest, RepliesFollowTheScriptPerCallAndQueueBehindDelays) {
  host_.script("start", {ScriptedVpnReply::ok(nullptr, 300ms)});
  host_.script("isRunning", {ScriptedVpnReply::ok(false), ScriptedVpnReply::ok(true)});
  QElapsedTimer elapsed;
  elapsed.start();
  Invoke("start", QVariantMap{});
  Invoke("isRunning");
  Invoke("isRunning");
  Invoke("isRunning");            // the last reply repeats
  EXPECT_TRUE(replies_.empty());  // every answer comes later, on the event loop
  ASSERT_TRUE(WaitForReplies(4));
  // The quick calls waited behind the slow start on the one worker.
  EXPECT_GE(elapsed.elapsed(), 300);
  EXPECT_EQ(replies_[0].kind, MethodResponse::Kind::kSuccess);
  // The scripted null arrives as an invalid QVariant inside a success reply.
  EXPECT_FALSE(replies_[0].value.isValid());
  EXPECT_EQ(replies_[1].value, QVariant(false));
  EXPECT_EQ(replies_[2].value, QVariant(true));
  EXPECT_EQ(replies_[3].value, QVariant(true));
  // QVariant equality converts between numeric types, so a 0 would also equal false; the type id
  // pins a real bool.
  EXPECT_EQ(replies_[1].value.metaType().id(), QMetaType::Bool);
}

TEST_F(ScriptedVpnHostTest, AHeldReplyWaitsForItsEventAndTheCallsBehindItQueue) {
  // Both replies name the same event: raising it once frees the first and leaves the second, used
  // by the last call, with nothing to wait for.
  host_.script("isRunning", {ScriptedVpnReply::ok(true).heldUntil("servers loaded"),
                             ScriptedVpnReply::ok(false).heldUntil("servers loaded")});
  Invoke("isRunning");
  Invoke("stop");  // unscripted
  // Without this the quiet period below could pass merely because the worker had not yet taken the
  // call.
  ASSERT_TRUE(host_.waitForRequests(1));
  // Nothing moves until the event: not the held call, not the one queued behind it.
  host_.happened("something else");
  // The condition is never true, so the loop runs for the whole 100 ms and would deliver an early
  // reply.
  ProcessEventsUntil([] { return false; }, 100ms);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(host_.methods(), QStringList{"isRunning"});

  host_.happened("servers loaded");
  ASSERT_TRUE(WaitForReplies(2));
  EXPECT_EQ(replies_[0].value, QVariant(true));
  EXPECT_EQ(replies_[1].kind, MethodResponse::Kind::kNotImplemented);
  // An event that has happened holds nothing back.
  Invoke("isRunning");
  ASSERT_TRUE(WaitForReplies(3));
  EXPECT_EQ(replies_[2].value, QVariant(false));
}

TEST(ScriptedVpnHostTeardownTest, CutsDelaysShortAndAnswersEveryCall) {
  // Messenger, channel and replies sit outside the inner block so that they outlive the host,
  // whose teardown still delivers into replies.
  channel::ChannelMessenger messenger;
  channel::MethodChannel channel(messenger, "v2ray");
  std::vector<MethodResponse> replies;
  QElapsedTimer elapsed;
  {
    ScriptedVpnHost host(messenger);
    host.script("start", {ScriptedVpnReply::ok(true, 60s)});
    for (const char* method : {"start", "isRunning"}) {
      channel.InvokeMethod(method, std::nullopt,
                           [&](const MethodResponse& reply) { replies.push_back(reply); });
    }
    // Only start is certain to have been taken here; isRunning may still be queued, hence the two
    // accepted answers at the end.
    ASSERT_TRUE(host.waitForRequests(1));
    // Times the host's destructor alone, which runs at the end of this block.
    elapsed.start();
  }
  EXPECT_LT(elapsed.elapsed(), 5000);
  // No event loop is run after the block, so both answers must have been delivered by the time the
  // destructor returns.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].value, QVariant(true));
  // The queued call: "CANCELLED" when the bridge was stopping before the worker took it, the
  // service's answer (an unscripted method) when the worker was quicker.
  const bool cancelled =
      replies[1].errorCode == "CANCELLED" && replies[1].errorMessage == "Windows app is closing";
  EXPECT_TRUE(cancelled || replies[1].kind == MethodResponse::Kind::kNotImplemented);
}

}  // namespace
}  // namespace tovi::app::testing
