// The stand-in engine's messenger: the endpoint of its channels. Messages are bytes; a handler
// gets each message with a reply it may call once, now or later. A reply given after the
// messenger is gone is dropped. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "tovi/host/engine/standard_codec.h"

namespace tovi::host::engine {

class EngineMessenger {
 public:
  // Called at most once; an empty message means the channel has no handler.
  using BinaryReply = std::function<void(std::span<const std::uint8_t> reply)>;
  using MessageHandler =
      std::function<void(std::span<const std::uint8_t> message, BinaryReply reply)>;

  EngineMessenger();
  EngineMessenger(const EngineMessenger&) = delete;
  EngineMessenger& operator=(const EngineMessenger&) = delete;
  ~EngineMessenger();

  // An empty handler removes the channel's handler.
  void SetMessageHandler(const std::string& channel, MessageHandler handler);
  // The application's side: `onReply` runs once, when (and if) the handler replies.
  void Send(const std::string& channel, std::span<const std::uint8_t> message, BinaryReply onReply);

  // Expires with the messenger; channels that may outlive it hold this.
  std::weak_ptr<void> Liveness() const { return alive_; }

 private:
  std::shared_ptr<int> alive_;
  // Shared, so that a handler that replaces itself during a message keeps running.
  std::map<std::string, std::shared_ptr<MessageHandler>> handlers_;
};

}  // namespace tovi::host::engine
