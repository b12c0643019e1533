/*
 * Registers itself as the channel's handler and serves each call from per-method scripts.
 * Whichever of Answer() and Hold() came last for a method decides whether its calls are answered
 * or held. Held results of all methods share one queue, oldest first.
 */
#include "tovi/channel/fake/scripted_channel_handler.h"

#include <utility>

namespace tovi::channel::fake {

ScriptedChannelHandler::ScriptedChannelHandler(ChannelMessenger& messenger, QString channel)
    : messenger_(messenger), channel_(std::move(channel)) {
  messenger_.SetHandler(channel_,
                        [this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                          Handle(call, std::move(result));
                        });
}

ScriptedChannelHandler::~ScriptedChannelHandler() {
  // The registered lambda captures this, so it must go before the object does; the messenger has
  // to outlive this handler.
  messenger_.SetHandler(channel_, {});
}

void ScriptedChannelHandler::Answer(const QString& method, MethodResponse response) {
  // Calls already held stay queued; only later ones get the response.
  heldMethods_.removeAll(method);
  answers_[method].append(std::move(response));
}

void ScriptedChannelHandler::Hold(const QString& method) {
  answers_.remove(method);
  if (!heldMethods_.contains(method)) heldMethods_.append(method);
}

std::unique_ptr<MethodResult> ScriptedChannelHandler::TakeHeld() {
  if (held_.empty()) return nullptr;
  auto result = std::move(held_.front());
  held_.pop_front();
  return result;
}

void ScriptedChannelHandler::Handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  calls_.append(call);
  if (heldMethods_.contains(call.method)) {
    held_.push_back(std::move(result));
    return;
  }
  auto found = answers_.find(call.method);
  if (found == answers_.end() || found->isEmpty()) {
    result->NotImplemented();
    return;
  }
  // With A and B scripted, the calls get A, B, B. It is a copy because answering may run caller
  // code that changes the script.
  const MethodResponse response = found->size() > 1 ? found->takeFirst() : found->first();
  result->Answer(response);
}

}  // namespace tovi::channel::fake
