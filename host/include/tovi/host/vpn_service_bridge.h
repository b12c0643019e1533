// The bridge between the "v2ray" channel and the service: calls queue for one worker thread that
// runs the pipe transactions one at a time, in arrival order; each reply goes back to the UI
// thread as a posted completion record and is answered there. Free of any UI toolkit: the UI
// side hands in how to post a record to its thread and how to drain what is still queued there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace tovi::host {

// The UI thread's message that carries a completion record (WM_APP + 0x49).
inline constexpr unsigned kVpnCompletionMessage = 0x8049;

// A call's pending answer, given once on the UI thread. Success may raise before answering when
// the value cannot be handed to the caller.
class VpnPendingResult {
 public:
  virtual ~VpnPendingResult() = default;
  virtual void Success(const nlohmann::json& value) = 0;
  virtual void Error(const std::string& code, const std::string& message) = 0;
  virtual void NotImplemented() = 0;
};

struct VpnBridgeRequest {
  nlohmann::json request;
  std::unique_ptr<VpnPendingResult> result;
};

struct VpnBridgeCompletion {
  std::unique_ptr<VpnPendingResult> result;
  nlohmann::json reply;
};

class PostedVpnCompletions;

class VpnServiceBridge {
 public:
  using Sender =
      std::function<nlohmann::json(const nlohmann::json& request, std::chrono::milliseconds)>;
  // Posts the record's address to the UI thread; false when it cannot be posted.
  using Poster = std::function<bool(VpnBridgeCompletion* record)>;
  // On the UI thread: hands every completion still queued there to DeliverVpnCompletion.
  using Drainer = std::function<void()>;

  // Starts the worker; a thread that cannot be started raises std::system_error. The sender
  // defaults to SendServiceRequest.
  VpnServiceBridge(Poster post, Drainer drain, Sender send = {});
  VpnServiceBridge(const VpnServiceBridge&) = delete;
  VpnServiceBridge& operator=(const VpnServiceBridge&) = delete;
  // Stops the bridge as StopVpnServiceBridge does.
  ~VpnServiceBridge();

  // Queues a request; while stopping, answers "CANCELLED" at once instead. UI thread.
  void Submit(nlohmann::json request, std::unique_ptr<VpnPendingResult> result);

 private:
  friend void RunVpnBridgeWorker(VpnServiceBridge& bridge);
  friend void StopVpnServiceBridge(VpnServiceBridge& bridge) noexcept;

  // Its construction ends before the bridge's, so it outlives a bridge of static storage too.
  PostedVpnCompletions& posted_;
  Poster post_;
  Drainer drain_;
  Sender send_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<VpnBridgeRequest> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

// The worker thread's body: until stopping with an empty queue.
void RunVpnBridgeWorker(VpnServiceBridge& bridge);

// Stops taking calls, waits for the request in flight, lets the worker answer every queued one
// "CANCELLED", then drains the UI thread's queued completions so that every call is answered.
// UI thread; idempotent.
void StopVpnServiceBridge(VpnServiceBridge& bridge) noexcept;

// True when the message is kVpnCompletionMessage. Answers the record only when the bridge
// posted it and has not delivered it yet; any other address is dropped. UI thread.
bool DeliverVpnCompletion(unsigned message, std::uintptr_t record);

// The read time-out for the request's method. Raises for a runHelper "timeoutMs" that is not a
// decimal text.
std::chrono::milliseconds VpnMethodTimeout(const nlohmann::json& request);

}  // namespace tovi::host
