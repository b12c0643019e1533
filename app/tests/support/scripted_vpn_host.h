// The host's own "v2ray" channel for application tests: the real bridge (its FIFO worker, the
// JSON conversion both ways, the posted completions) with a scripted service in place of the
// pipe. Each method answers the replies a test gave, one per call in order (the last one
// repeats), each after its delay on the worker; an unscripted method answers as the service
// answers a method it does not know. Every request that reaches the service side is recorded.
// The registration is process-wide: one at a time.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovi/channel/channel_messenger.h"

namespace tovi::app::testing {

// A reply document of the service and how long the worker takes to get it; or the event of the
// test it waits for first (see ScriptedVpnHost::happened).
struct ScriptedVpnReply {
  nlohmann::json reply;
  std::chrono::milliseconds delay{0};
  std::string after{};

  // The same reply, held until the test says that event happened.
  ScriptedVpnReply heldUntil(std::string event) const;

  static ScriptedVpnReply ok(nlohmann::json result = nullptr,
                             std::chrono::milliseconds delay = std::chrono::milliseconds{0});
  static ScriptedVpnReply error(const std::string& code, const std::string& message,
                                std::chrono::milliseconds delay = std::chrono::milliseconds{0});
  // The service's answer for a method it does not know: "not implemented" on the channel.
  static ScriptedVpnReply unavailable();
};

// One request as the bridge handed it to the service side.
struct SentVpnRequest {
  QString method;
  nlohmann::json args;
  std::chrono::milliseconds readTimeout;
};

class ScriptedVpnHost {
 public:
  explicit ScriptedVpnHost(channel::ChannelMessenger& messenger);
  ScriptedVpnHost(const ScriptedVpnHost&) = delete;
  ScriptedVpnHost& operator=(const ScriptedVpnHost&) = delete;
  // Unregisters: cuts short the delays still running, so every call is answered before it
  // returns.
  ~ScriptedVpnHost();

  // Appends to the method's replies.
  void script(const QString& method, std::vector<ScriptedVpnReply> replies);
  // Lets the replies held until that event go, and those that will be.
  void happened(const std::string& event);

  std::vector<SentVpnRequest> requests() const;
  // The methods of the requests, in the order they reached the service side.
  QStringList methods() const;
  // Runs the event loop until that many requests reached the service side.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  nlohmann::json send(const nlohmann::json& request, std::chrono::milliseconds readTimeout);

  QObject window_;
  mutable std::mutex mutex_;
  std::condition_variable closing_;
  bool closed_ = false;
  std::set<std::string> happened_;
  QHash<QString, std::deque<ScriptedVpnReply>> replies_;
  std::vector<SentVpnRequest> requests_;
};

}  // namespace tovi::app::testing
