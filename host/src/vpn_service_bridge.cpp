/*
 * Runs service calls away from the submitting thread and brings the replies back through a posted
 * message. Submit queues a request with its pending result, one worker thread sends the requests
 * in order of arrival, and each reply is registered in PostedVpnCompletions before its address is
 * posted. DeliverVpnCompletion takes the record back by that address and answers the result. The
 * mutex guards the queue and the stopping flag; a stop turns the requests still queued into
 * CANCELLED replies, joins the worker and then drains.
 */
#include "tovi/host/vpn_service_bridge.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

#include "tovi/common/service_protocol.h"
#include "tovi/host/posted_vpn_completions.h"
#include "tovi/host/service_pipe_client.h"

namespace tovi::host {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kCancelledCode[] = "CANCELLED";
constexpr char kClosingMessage[] = "Windows app is closing";
constexpr char kDefaultFailureMessage[] = "Windows VPN operation failed";
constexpr char kInvalidResponseCode[] = "INVALID_NATIVE_RESPONSE";

constexpr auto kLongTimeout = 30000ms;
constexpr auto kQuickTimeout = 1000ms;
constexpr auto kDefaultTimeout = 10000ms;
// Kept as text because the helper's time-out is a string argument, so the default goes through the
// same parsing as a value from the request.
constexpr char kDefaultHelperTimeout[] = "20000";
constexpr auto kMinHelperTimeout = 1000ms;
constexpr auto kMaxHelperTimeout = 30000ms;

constexpr char kInvalidNumberText[] = "invalid stoi argument";
constexpr char kNumberRangeText[] = "stoi argument out of range";

// A standard decimal integer conversion: leading white space, an optional sign, the digits up to
// the first other character, within 32 bits.
int ParseDecimalInt(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::size_t digitsStart = at;
  long long value = 0;
  bool overflow = false;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    if (!overflow) value = value * 10 + (text[at] - '0');
    // Past 2147483648 the value stops growing, so a long run of digits cannot overflow long long.
    // The bound is INT_MAX + 1 to let "-2147483648" through; "2147483648" without the sign is
    // refused below.
    if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
  }
  if (at == digitsStart) throw std::invalid_argument(kInvalidNumberText);
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) throw std::out_of_range(kNumberRangeText);
  return static_cast<int>(value);
}

// A reply without the ok key counts as a failure. The value() calls throw when the reply is not an
// object or a field has another type than its default, and the result then gets
// INVALID_NATIVE_RESPONSE with the exception's text.
void Answer(VpnPendingResult& result, const json& reply) {
  try {
    if (reply.value(kReplyOkKey, false)) {
      result.Success(reply.value(kReplyResultKey, json()));
    } else if (reply.value(kReplyCodeKey, std::string()) == kMethodUnavailableCode) {
      result.NotImplemented();
    } else {
      result.Error(reply.value(kReplyCodeKey, std::string(kNativeFailureCode)),
                   reply.value(kReplyMessageKey, std::string(kDefaultFailureMessage)));
    }
  } catch (const std::exception& error) {
    result.Error(kInvalidResponseCode, error.what());
  }
}

}  // namespace

VpnServiceBridge::VpnServiceBridge(Poster post, Drainer drain, Sender send)
    : posted_(PostedVpnCompletions::Instance()),
      post_(std::move(post)),
      drain_(std::move(drain)),
      send_(std::move(send)) {
  if (!send_) {
    send_ = [](const json& request, std::chrono::milliseconds readTimeout) {
      return SendServiceRequest(request, readTimeout);
    };
  }
  // Started last, since the worker uses posted_, post_ and send_ as soon as a request is queued.
  worker_ = std::thread([this] { RunVpnBridgeWorker(*this); });
}

VpnServiceBridge::~VpnServiceBridge() {
  StopVpnServiceBridge(*this);
}

void VpnServiceBridge::Submit(json request, std::unique_ptr<VpnPendingResult> result) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      queue_.push_back(VpnBridgeRequest{std::move(request), std::move(result)});
      lock.unlock();
      wake_.notify_one();
      return;
    }
  }
  // Reached only after a stop: the result is answered on the submitting thread, with the lock
  // already released.
  result->Error(kCancelledCode, kClosingMessage);
}

void RunVpnBridgeWorker(VpnServiceBridge& bridge) {
  for (;;) {
    VpnBridgeRequest record;
    bool stopping = false;
    {
      std::unique_lock lock(bridge.mutex_);
      while (bridge.queue_.empty()) {
        // The worker leaves only once the queue is empty, so requests queued before the stop are
        // still taken out and given a reply.
        if (bridge.stopping_) return;
        bridge.wake_.wait(lock);
      }
      record = std::move(bridge.queue_.front());
      bridge.queue_.pop_front();
      // Read together with the request under the lock. A stop that comes later does not cancel
      // this request; the join waits until its send returns.
      stopping = bridge.stopping_;
    }

    auto completion = std::make_unique<VpnBridgeCompletion>();
    completion->result = std::move(record.result);
    try {
      if (stopping) {
        completion->reply = BuildErrorReply(kCancelledCode, kClosingMessage);
      } else {
        // A helper time-out that cannot be parsed throws before send_ is entered, so nothing is
        // sent and the reply carries the native failure code.
        completion->reply = bridge.send_(record.request, VpnMethodTimeout(record.request));
      }
    } catch (const std::exception& error) {
      completion->reply = BuildErrorReply(kNativeFailureCode, error.what());
    }

    PostedVpnCompletions& posted = bridge.posted_;
    // Registered before posting, because the message may be handled on another thread before post_
    // even returns.
    VpnBridgeCompletion* address = posted.Add(std::move(completion));
    bool sent = false;
    try {
      sent = bridge.post_(address);
    } catch (const std::exception&) {
      sent = false;
    }
    // An unposted call stays unanswered; the caller's own time-out ends it.
    if (!sent) posted.Take(address);
  }
}

void StopVpnServiceBridge(VpnServiceBridge& bridge) noexcept {
  {
    // Without the lock, the flag could change between the worker's check and its wait, and the
    // wake-up would be lost.
    std::lock_guard lock(bridge.mutex_);
    bridge.stopping_ = true;
  }
  bridge.wake_.notify_all();
  // Joined before draining, so the worker can post nothing after the drain.
  if (bridge.worker_.joinable()) bridge.worker_.join();
  if (bridge.drain_) {
    try {
      bridge.drain_();
    } catch (const std::exception&) {
      // Whatever could not be drained stays unanswered; the callers' time-outs end those calls.
    }
  }
}

bool DeliverVpnCompletion(unsigned message, std::uintptr_t record) {
  if (message != kVpnCompletionMessage) return false;
  std::unique_ptr<VpnBridgeCompletion> completion =
      PostedVpnCompletions::Instance().Take(reinterpret_cast<const void*>(record));
  // Still true: the message was the bridge's own, even when no record is registered at that
  // address.
  if (!completion) return true;
  if (completion->result) Answer(*completion->result, completion->reply);
  return true;
}

std::chrono::milliseconds VpnMethodTimeout(const json& request) {
  const std::string method = request.value(kRequestMethodKey, std::string());
  if (method == kMethodStart || method == kMethodStop) return kLongTimeout;
  if (method == kMethodIsRunning || method == kMethodStatus || method == kMethodTrafficStats ||
      method == kMethodTunnelState) {
    return kQuickTimeout;
  }
  if (method != kMethodRunHelper) return kDefaultTimeout;
  const json args = request.value(kRequestArgsKey, json::object());
  const std::string text = args.value(kArgTimeoutMs, std::string(kDefaultHelperTimeout));
  const std::chrono::milliseconds requested(ParseDecimalInt(text));
  // "500" becomes 1000 ms, "45000" becomes 30000 ms, and the default "20000" stays as it is.
  return std::clamp(requested, kMinHelperTimeout, kMaxHelperTimeout);
}

}  // namespace tovi::host
