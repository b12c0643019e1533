// The "device_identity" channel with a scripted host that answers a fixed machine identity.
#pragma once

#include <memory>

#include "tovi/channel/fake/scripted_channel_handler.h"
#include "tovi/channel/method_channel.h"

namespace tovi::app::testing {

struct ScriptedIdentityChannel {
  explicit ScriptedIdentityChannel(const QString& machineId) {
    host.Answer(QStringLiteral("getWindowsDeviceId"), channel::MethodResponse::Success(machineId));
  }

  channel::ChannelMessenger messenger;
  channel::fake::ScriptedChannelHandler host{messenger, QStringLiteral("device_identity")};
  std::shared_ptr<channel::MethodChannel> channel =
      std::make_shared<channel::MethodChannel>(messenger, QStringLiteral("device_identity"));
};

}  // namespace tovi::app::testing
