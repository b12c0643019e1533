/*
 * Checks the device identity handler through a real method channel, with a fake machine identity
 * behind it. Two channels of the same name share one messenger: a call made on one reaches the
 * handler set on the other, and the reply comes back before the call returns. The fake supplies
 * the value or the error and counts how often it was read.
 */
#include "tovi/host/device_identity_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "tovi/channel/method_channel.h"
#include "tovi/os/fake/fake_machine_identity.h"

namespace tovi::host {
namespace {

using channel::MethodResponse;

class DeviceIdentityChannelTest : public ::testing::Test {
 protected:
  DeviceIdentityChannelTest() {
    host.SetMethodCallHandler(
        [this](const channel::MethodCall& call, std::unique_ptr<channel::MethodResult> result) {
          HandleDeviceIdentityCall(call, std::move(result), identity);
        });
  }
  MethodResponse Call(const QString& method) {
    std::vector<MethodResponse> replies;
    app.InvokeMethod(method, std::nullopt,
                     [&](const MethodResponse& reply) { replies.push_back(reply); });
    EXPECT_EQ(replies.size(), 1u);  // answered at once, exactly once
    // The expectation above does not end the test, so an empty list must not be indexed here.
    return replies.empty() ? MethodResponse{} : replies[0];
  }

  os::fake::FakeMachineIdentity identity;
  // Declared before the two channels, which take a reference to it when they are built and are
  // destroyed before it.
  channel::ChannelMessenger messenger;
  channel::MethodChannel host{messenger, "device_identity"};
  channel::MethodChannel app{messenger, "device_identity"};
};

TEST_F(DeviceIdentityChannelTest, AnswersTheStoredTextEveryTime) {
  identity.value = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The second round would leave the read count at 1 if the handler kept the first answer.
  for (int i = 0; i < 2; ++i) {
    const MethodResponse reply = Call("getWindowsDeviceId");
    EXPECT_EQ(reply.kind, MethodResponse::Kind::kSuccess);
    EXPECT_EQ(reply.value, QVariant(QString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")));
  }
  EXPECT_EQ(identity.Reads(), 2);  // nothing cached
}

TEST_F(DeviceIdentityChannelTest, UnreadableValueIsUnavailable) {
  identity.error = os::kErrorFileNotFound;
  const MethodResponse reply = Call("getWindowsDeviceId");
  EXPECT_EQ(reply.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(reply.errorCode, "UNAVAILABLE");
  EXPECT_EQ(reply.errorMessage, "Failed to get MachineGuid");
  EXPECT_FALSE(reply.errorDetails.isValid());
}

TEST_F(DeviceIdentityChannelTest, OtherMethodsAreNotImplemented) {
  // The name must match exactly, including its case, and the zero read count shows that a refused
  // call does not touch the identity.
  for (const QString method : {"getwindowsdeviceid", "getDeviceId", ""}) {
    EXPECT_EQ(Call(method).kind, MethodResponse::Kind::kNotImplemented) << method.toStdString();
  }
  EXPECT_EQ(identity.Reads(), 0);
}

}  // namespace
}  // namespace tovi::host
