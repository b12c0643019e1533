// A named method channel on the stand-in engine's messenger with the standard method codec. The
// host sets a handler; the application's side invokes methods. Deleting the channel removes the
// handler it set, unless the messenger is gone already.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovi/host/engine/engine_messenger.h"
#include "tovi/host/engine/standard_codec.h"

namespace tovi::host::engine {

// The pending answer of one call, given once on the UI thread; answers after the first are
// ignored. Destroyed unanswered, the call stays unanswered and the caller's own time-out ends it.
class EngineMethodResult {
 public:
  explicit EngineMethodResult(EngineMessenger::BinaryReply reply) : reply_(std::move(reply)) {}
  EngineMethodResult(const EngineMethodResult&) = delete;
  EngineMethodResult& operator=(const EngineMethodResult&) = delete;

  void Success(const EngineValue& value = EngineValue());
  void Error(const std::string& code, const std::string& message,
             const EngineValue& details = EngineValue());
  void NotImplemented();

 private:
  void Reply(const EngineBytes& bytes);

  EngineMessenger::BinaryReply reply_;
};

class EngineMethodChannel {
 public:
  using Handler = std::function<void(const EngineMethodCall&, std::unique_ptr<EngineMethodResult>)>;
  using ResponseCallback = std::function<void(const EngineMethodResponse&)>;

  EngineMethodChannel(EngineMessenger& messenger, std::string name);
  EngineMethodChannel(const EngineMethodChannel&) = delete;
  EngineMethodChannel& operator=(const EngineMethodChannel&) = delete;
  ~EngineMethodChannel();

  const std::string& Name() const { return name_; }
  // An empty handler removes it: later calls are answered "not implemented". A message that is
  // not a method call is answered the same way.
  void SetMethodCallHandler(Handler handler);
  // A reply that cannot be decoded reaches `onResponse` as the error "INVALID_REPLY".
  void InvokeMethod(const EngineMethodCall& call, ResponseCallback onResponse);

 private:
  EngineMessenger& messenger_;
  std::weak_ptr<void> messengerAlive_;
  std::string name_;
  bool handlerSet_ = false;
};

}  // namespace tovi::host::engine
