/*
 * Ties a channel name to a messenger held by a QPointer, which turns null when the messenger is
 * deleted; from then on the forwarding calls do nothing.
 */
#include "tovi/channel/method_channel.h"

#include <utility>

namespace tovi::channel {

MethodChannel::MethodChannel(ChannelMessenger& messenger, QString name)
    : messenger_(&messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  // A channel that only invokes methods leaves the handler another channel set under the same
  // name.
  if (handlerSet_ && messenger_) messenger_->SetHandler(name_, {});
}

void MethodChannel::SetMethodCallHandler(ChannelMessenger::Handler handler) {
  if (!messenger_) return;
  // Must be read before the move on the next line empties the handler.
  handlerSet_ = static_cast<bool>(handler);
  messenger_->SetHandler(name_, std::move(handler));
}

void MethodChannel::InvokeMethod(const QString& method, std::optional<QVariant> arguments,
                                 ChannelMessenger::ReplyCallback reply) {
  // Without a messenger nobody answers; the caller's time-out ends the call.
  if (messenger_)
    messenger_->Send(name_, MethodCall{method, std::move(arguments)}, std::move(reply));
}

}  // namespace tovi::channel
