/*
 * Routes a call to its channel's handler together with a result object that owns the caller's
 * reply callback; answering that object runs the callback.
 */
#include "tovi/channel/channel_messenger.h"

#include <utility>

namespace tovi::channel {

namespace {

// Turns the one answer the base class lets through into a call of the reply callback; destroyed
// unanswered, it never runs it.
class CallbackResult final : public MethodResult {
 public:
  explicit CallbackResult(ChannelMessenger::ReplyCallback reply) : reply_(std::move(reply)) {}

 protected:
  void Deliver(MethodResponse response) override {
    if (reply_) reply_(response);
  }

 private:
  ChannelMessenger::ReplyCallback reply_;
};

}  // namespace

void ChannelMessenger::SetHandler(const QString& channel, Handler handler) {
  if (handler) {
    handlers_.insert(channel, std::make_shared<Handler>(std::move(handler)));
  } else {
    handlers_.remove(channel);
  }
}

bool ChannelMessenger::HasHandler(const QString& channel) const {
  return handlers_.contains(channel);
}

void ChannelMessenger::Send(const QString& channel, const MethodCall& call, ReplyCallback reply) {
  auto result = std::make_unique<CallbackResult>(std::move(reply));
  const auto found = handlers_.constFind(channel);
  if (found == handlers_.constEnd()) {
    result->NotImplemented();
    return;
  }
  // Holds a second reference: SetHandler() called from inside the handler drops the map's one, and
  // the running function would be destroyed.
  const std::shared_ptr<Handler> handler = found.value();
  (*handler)(call, std::move(result));
}

}  // namespace tovi::channel
