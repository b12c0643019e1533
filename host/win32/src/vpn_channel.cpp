#include "tovi/host/win32/vpn_channel.h"

#include <utility>

#include "tovi/common/service_protocol.h"
#include "tovi/host/engine/engine_value_json.h"
#include "tovi/host/posted_vpn_completions.h"

namespace tovi::host::win32 {

namespace {

using nlohmann::json;

constexpr char kChannelName[] = "v2ray";
constexpr char kInvalidArgumentCode[] = "INVALID_ARGUMENT";

class ChannelPendingResult final : public VpnPendingResult {
 public:
  explicit ChannelPendingResult(std::unique_ptr<engine::EngineMethodResult> result)
      : result_(std::move(result)) {}

  void Success(const json& value) override {
    // Converted first: a value that cannot be converted leaves the call unanswered for the
    // bridge to answer with the error.
    const engine::EngineValue converted = engine::JsonToEngineValue(value);
    result_->Success(converted);
  }
  void Error(const std::string& code, const std::string& message) override {
    result_->Error(code, message);
  }
  void NotImplemented() override { result_->NotImplemented(); }

 private:
  std::unique_ptr<engine::EngineMethodResult> result_;
};

// The process-wide registration. At program exit a channel still held is deleted first, then a
// bridge still held is stopped.
struct VpnChannelRegistration {
  // Taken first, so that it is destroyed after this registration: the bridge stopped below still
  // posts and delivers completions.
  PostedVpnCompletions& posted = PostedVpnCompletions::Instance();
  std::unique_ptr<engine::EngineMethodChannel> channel;
  std::unique_ptr<VpnServiceBridge> bridge;

  ~VpnChannelRegistration() {
    channel.reset();
    bridge.reset();
  }
};

VpnChannelRegistration& Registration() {
  static VpnChannelRegistration registration;
  return registration;
}

std::unique_ptr<VpnServiceBridge> MakeBridge(HWND window, VpnServiceBridge::Sender send) {
  // A window that is gone refuses the post: the call stays unanswered.
  auto post = [window](VpnBridgeCompletion* record) {
    return ::PostMessageW(window, kVpnCompletionMessage, 0, reinterpret_cast<LPARAM>(record)) != 0;
  };
  auto drain = [window] {
    MSG message;
    while (
        ::PeekMessageW(&message, window, kVpnCompletionMessage, kVpnCompletionMessage, PM_REMOVE)) {
      DeliverVpnCompletion(message.message, message.lParam);
    }
  };
  return std::make_unique<VpnServiceBridge>(std::move(post), std::move(drain), std::move(send));
}

}  // namespace

void RegisterVpnChannel(engine::EngineMessenger& messenger, HWND window,
                        VpnServiceBridge::Sender send) {
  VpnChannelRegistration& registration = Registration();
  auto bridge = MakeBridge(window, std::move(send));
  std::unique_ptr<VpnServiceBridge> earlier = std::exchange(registration.bridge, std::move(bridge));
  earlier.reset();

  registration.channel = std::make_unique<engine::EngineMethodChannel>(messenger, kChannelName);
  registration.channel->SetMethodCallHandler(
      [](const engine::EngineMethodCall& call, std::unique_ptr<engine::EngineMethodResult> result) {
        VpnServiceBridge* bridge = Registration().bridge.get();
        if (!bridge) return;  // unregistered: the call stays unanswered
        HandleVpnMethodCall(*bridge, call, std::move(result));
      });
}

void UnregisterVpnChannel() {
  VpnChannelRegistration& registration = Registration();
  if (registration.channel) registration.channel->SetMethodCallHandler({});
  if (auto bridge = std::move(registration.bridge)) StopVpnServiceBridge(*bridge);
  registration.channel.reset();
}

void HandleVpnMethodCall(VpnServiceBridge& bridge, const engine::EngineMethodCall& call,
                         std::unique_ptr<engine::EngineMethodResult> result) {
  json request;
  try {
    request = json{{kRequestMethodKey, call.method},
                   {kRequestArgsKey,
                    call.arguments ? engine::EngineValueToJson(*call.arguments) : json::object()}};
  } catch (const std::exception& error) {
    result->Error(kInvalidArgumentCode, error.what());
    return;
  }
  bridge.Submit(std::move(request), std::make_unique<ChannelPendingResult>(std::move(result)));
}

bool DeliverVpnCompletion(UINT message, LPARAM lparam) {
  return host::DeliverVpnCompletion(message, static_cast<std::uintptr_t>(lparam));
}

}  // namespace tovi::host::win32
