/*
 * Plays the service side of the bridge from replies queued per method. The test's thread adds
 * replies and events while the bridge's worker takes them in send, so one mutex guards the shared
 * state, and one condition variable wakes the worker for events and for closing.
 */
#include "scripted_vpn_host.h"

#include "process_events.h"
#include "tovi/host/vpn_channel.h"

namespace tovi::app::testing {
namespace {

using nlohmann::json;

constexpr char kMethodUnavailableCode[] = "METHOD_UNAVAILABLE";
constexpr char kMethodUnavailableMessage[] = "Unsupported Windows VPN operation";

}  // namespace

ScriptedVpnReply ScriptedVpnReply::ok(json result, std::chrono::milliseconds delay) {
  return {json{{"ok", true}, {"result", std::move(result)}}, delay};
}

ScriptedVpnReply ScriptedVpnReply::error(const std::string& code, const std::string& message,
                                         std::chrono::milliseconds delay) {
  return {json{{"code", code}, {"message", message}, {"ok", false}}, delay};
}

// Works on a copy, so the original stays free to use. The reply's own delay starts only after the
// event.
ScriptedVpnReply ScriptedVpnReply::heldUntil(std::string event) const {
  ScriptedVpnReply held = *this;
  held.after = std::move(event);
  return held;
}

ScriptedVpnReply ScriptedVpnReply::unavailable() {
  return error(kMethodUnavailableCode, kMethodUnavailableMessage);
}

ScriptedVpnHost::ScriptedVpnHost(channel::ChannelMessenger& messenger) {
  host::RegisterVpnChannel(messenger, window_,
                           [this](const json& request, std::chrono::milliseconds readTimeout) {
                             return send(request, readTimeout);
                           });
}

// The flag is set under the lock so that a waiting worker cannot miss it. The lock is released
// before unregistering because a worker inside send needs it to finish.
ScriptedVpnHost::~ScriptedVpnHost() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
  host::UnregisterVpnChannel();
}

// A reply that was repeating is served once more before the new ones: with A left and B added, the
// next calls get A, then B from there on.
void ScriptedVpnHost::script(const QString& method, std::vector<ScriptedVpnReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = replies_[method];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

// Events are remembered, so one that comes before its request lets the reply through at once.
void ScriptedVpnHost::happened(const std::string& event) {
  {
    std::lock_guard lock(mutex_);
    happened_.insert(event);
  }
  closing_.notify_all();
}

std::vector<SentVpnRequest> ScriptedVpnHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

QStringList ScriptedVpnHost::methods() const {
  QStringList names;
  for (const SentVpnRequest& request : requests()) names << request.method;
  return names;
}

// The count covers all requests since construction, not those after this call.
bool ScriptedVpnHost::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return ProcessEventsUntil([&] { return requests().size() >= count; }, limit);
}

// On the bridge's worker thread.
json ScriptedVpnHost::send(const json& request, std::chrono::milliseconds readTimeout) {
  std::unique_lock lock(mutex_);
  const QString method = QString::fromStdString(request.value("method", std::string()));
  // Recorded before any waiting, so a test can see a request whose reply is still held.
  requests_.push_back({method, request.value("args", json()), readTimeout});
  auto found = replies_.find(method);
  if (found == replies_.end() || found->empty()) return ScriptedVpnReply::unavailable().reply;
  // Copied, since the entry may be popped and the waits below release the lock. Replies A, B give
  // A, then B repeatedly.
  const ScriptedVpnReply reply = found->size() > 1 ? found->front() : found->back();
  if (found->size() > 1) found->pop_front();
  if (!reply.after.empty()) {
    closing_.wait(lock, [&] { return closed_ || happened_.count(reply.after) > 0; });
  }
  // The condition keeps a wake-up meant for an event from cutting the delay short.
  closing_.wait_for(lock, reply.delay, [this] { return closed_; });
  return reply.reply;
}

}  // namespace tovi::app::testing
