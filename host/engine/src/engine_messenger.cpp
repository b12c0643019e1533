/*
 * Routes byte messages to the handler stored under a channel name, and wraps each reply so that it
 * takes effect once at most and only during the messenger's life.
 */
#include "tovi/host/engine/engine_messenger.h"

#include <utility>

namespace tovi::host::engine {

EngineMessenger::EngineMessenger() : alive_(std::make_shared<int>(0)) {}

EngineMessenger::~EngineMessenger() = default;

void EngineMessenger::SetMessageHandler(const std::string& channel, MessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::make_shared<MessageHandler>(std::move(handler));
  } else {
    handlers_.erase(channel);
  }
}

void EngineMessenger::Send(const std::string& channel, std::span<const std::uint8_t> message,
                           BinaryReply onReply) {
  const auto found = handlers_.find(channel);
  if (found == handlers_.end()) {
    if (onReply) onReply({});
    return;
  }
  const std::shared_ptr<MessageHandler> handler = found->second;
  // Once, and only while the messenger lives.
  auto once = std::make_shared<BinaryReply>(std::move(onReply));
  // std::function can be copied, so all copies share one callback through `once`. It is emptied
  // before it runs, so a second reply, even from inside the callback, finds nothing.
  BinaryReply reply = [once,
                       alive = std::weak_ptr<int>(alive_)](std::span<const std::uint8_t> bytes) {
    if (alive.expired() || !*once) return;
    BinaryReply callback = std::exchange(*once, nullptr);
    callback(bytes);
  };
  (*handler)(message, std::move(reply));
}

}  // namespace tovi::host::engine
