/*
 * Exercises the "v2ray" channel with a scripted function in place of the service pipe. A test
 * calls through a method channel on the same messenger the bridge is registered on; the function
 * records each request on the bridge's own thread and returns the scripted reply. Answers come
 * back while the test's thread processes events, or inside UnregisterVpnChannel. What both threads
 * touch during a held call is guarded by the mutex, while the list of answers belongs to the
 * test's thread alone.
 */
#include "tovi/host/vpn_channel.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "qt_test_app.h"
#include "test_window.h"
#include "tovi/channel/channel_value.h"
#include "tovi/channel/method_channel.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using channel::MethodResponse;
using nlohmann::json;
using testing::ProcessEventsUntil;

class VpnChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestApplication();
    RegisterVpnChannel(messenger, window, [this](const json& request, std::chrono::milliseconds) {
      std::unique_lock lock(mutex);
      requests.push_back(request);
      if (request.value("method", "") == holdMethod) {
        // Waiting gives up the mutex, so Requests() and Release() still work while a call is held.
        // The flag keeps a release that comes before the wait from being lost.
        releasedSignal.wait(lock, [&] { return released; });
      }
      return reply;
    });
  }
  // The registered function uses this fixture's members, so the bridge has to let go of it before
  // they are destroyed. After the closing test this is a second call.
  void TearDown() override { UnregisterVpnChannel(); }

  void Invoke(const QString& method, std::optional<QVariant> arguments) {
    app.InvokeMethod(method, std::move(arguments),
                     [this](const MethodResponse& r) { replies.push_back(r); });
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    releasedSignal.notify_all();
  }
  // Hands out a copy, since the bridge's thread may append while the test looks at it.
  std::vector<json> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }

  channel::ChannelMessenger messenger;
  testing::TestWindow window;
  channel::MethodChannel app{messenger, "v2ray"};
  std::vector<MethodResponse> replies;

  std::mutex mutex;
  std::condition_variable releasedSignal;
  std::vector<json> requests;
  json reply = json{{"ok", true}, {"result", 5}};
  std::string holdMethod;
  bool released = false;
};

TEST_F(VpnChannelTest, CallBecomesOneRequestAndItsReplyAnAnswer) {
  Invoke("runHelper", QVariant(QVariantMap{{"action", "start"}, {"timeoutMs", "20000"}}));
  ASSERT_TRUE(ProcessEventsUntil([&] { return replies.size() == 1; }));
  EXPECT_EQ(Requests().at(0), (json{{"method", "runHelper"},
                                    {"args", {{"action", "start"}, {"timeoutMs", "20000"}}}}));
  EXPECT_EQ(replies[0].kind, MethodResponse::Kind::kSuccess);
  // The JSON integer 5 arrives as a 64-bit value, not as an int.
  EXPECT_EQ(replies[0].value.metaType().id(), QMetaType::LongLong);
  EXPECT_EQ(replies[0].value.toLongLong(), 5);
  EXPECT_EQ(window.strayCompletions, 0);
}

TEST_F(VpnChannelTest, AbsentArgumentsAreAnEmptyObjectAndNullStaysNull) {
  Invoke("isRunning", std::nullopt);
  Invoke("status", QVariant());
  ASSERT_TRUE(ProcessEventsUntil([&] { return replies.size() == 2; }));
  EXPECT_EQ(Requests().at(0), (json{{"method", "isRunning"}, {"args", json::object()}}));
  EXPECT_EQ(Requests().at(1), (json{{"method", "status"}, {"args", nullptr}}));
}

TEST_F(VpnChannelTest, UnconvertibleArgumentsAreRefusedAndNothingIsSent) {
  Invoke("start", QVariant(QVariantMap{{"config", QByteArray("{}")}}));
  // Here the key is the integer 1, which a JSON object cannot have. The expected message is taken
  // from the exception itself because its text depends on the standard library.
  Invoke("start", QVariant::fromValue(channel::ChannelMap{{QVariant(1), QVariant("x")}}));
  ASSERT_EQ(replies.size(), 2u);  // answered at once
  EXPECT_EQ(replies[0].errorCode, "INVALID_ARGUMENT");
  EXPECT_EQ(replies[0].errorMessage, "Unsupported Windows method argument");
  EXPECT_FALSE(replies[0].errorDetails.isValid());
  EXPECT_EQ(replies[1].errorCode, "INVALID_ARGUMENT");
  EXPECT_EQ(replies[1].errorMessage, QString::fromUtf8(std::bad_variant_access().what()));
  QCoreApplication::processEvents();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(VpnChannelTest, ServiceAnswersMapToChannelAnswers) {
  reply = json{{"ok", false}, {"code", "METHOD_UNAVAILABLE"}, {"message", "no"}};
  Invoke("fly", std::nullopt);
  ASSERT_TRUE(ProcessEventsUntil([&] { return replies.size() == 1; }));
  EXPECT_EQ(replies[0].kind, MethodResponse::Kind::kNotImplemented);

  // Changed only after the first answer is in, so the earlier call cannot pick up this reply.
  reply = json{{"ok", false}, {"code", "VPN_IN_USE"}, {"message", "in use"}};
  Invoke("start", QVariant(QVariantMap{}));
  ASSERT_TRUE(ProcessEventsUntil([&] { return replies.size() == 2; }));
  EXPECT_EQ(replies[1].errorCode, "VPN_IN_USE");
  EXPECT_EQ(replies[1].errorMessage, "in use");
}

TEST_F(VpnChannelTest, CompletionEventNotPostedByTheBridgeIsDropped) {
  // postEvent takes ownership of the event, hence the release().
  QCoreApplication::postEvent(&window, std::make_unique<VpnCompletionEvent>(0x5150).release());
  QCoreApplication::processEvents();
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(window.strayCompletions, 0);  // taken by the bridge, not passed on
}

TEST_F(VpnChannelTest, ClosingDuringSlowStartDeliversEverythingBeforeReturning) {
  holdMethod = "start";
  Invoke("start", QVariant(QVariantMap{}));
  Invoke("isRunning", std::nullopt);
  Invoke("status", std::nullopt);
  // Once "start" is recorded it is in flight and the other two are queued behind it. Closing
  // earlier could find "start" still waiting too.
  ASSERT_TRUE(ProcessEventsUntil([&] { return Requests().size() == 1; }));

  // Unregistering blocks this thread until "start" ends, so another thread has to release it. The
  // delay gives the closing time to begin first.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    Release();
  });
  UnregisterVpnChannel();  // no event loop runs from here on
  releaser.get();

  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].kind, MethodResponse::Kind::kSuccess);
  for (int i : {1, 2}) {
    EXPECT_EQ(replies[i].errorCode, "CANCELLED");
    EXPECT_EQ(replies[i].errorMessage, "Windows app is closing");
  }
  // The cancelled calls were never sent.
  EXPECT_EQ(Requests().size(), 1u);

  // The channel is gone: nobody answers but the messenger.
  Invoke("isRunning", std::nullopt);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[3].kind, MethodResponse::Kind::kNotImplemented);
}

}  // namespace
}  // namespace tovi::host
