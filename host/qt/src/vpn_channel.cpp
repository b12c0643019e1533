#include "tovi/host/vpn_channel.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

#include "tovi/channel/method_channel.h"
#include "tovi/common/service_protocol.h"
#include "tovi/host/channel_json.h"

namespace tovi::host {

namespace {

using nlohmann::json;

constexpr char kChannelName[] = "v2ray";
constexpr char kInvalidArgumentCode[] = "INVALID_ARGUMENT";

// A channel result as the bridge answers it.
class ChannelPendingResult final : public VpnPendingResult {
 public:
  explicit ChannelPendingResult(std::unique_ptr<channel::MethodResult> result)
      : result_(std::move(result)) {}

  void Success(const json& value) override {
    // Converted first: a value that cannot be converted leaves the call unanswered for the
    // bridge to answer with the error.
    const QVariant converted = JsonToChannelValue(value);
    result_->Success(converted);
  }
  void Error(const std::string& code, const std::string& message) override {
    result_->Error(QString::fromStdString(code), QString::fromStdString(message));
  }
  void NotImplemented() override { result_->NotImplemented(); }

 private:
  std::unique_ptr<channel::MethodResult> result_;
};

// Sees the window's events first and takes the completion events out.
class CompletionFilter final : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    return event && DeliverVpnCompletion(*event);
  }
};

// The process-wide registration. At program exit a channel still held is deleted first, then a
// bridge still held is stopped.
struct VpnChannelRegistration {
  std::unique_ptr<channel::MethodChannel> channel;
  std::unique_ptr<VpnServiceBridge> bridge;
  std::unique_ptr<CompletionFilter> filter;

  ~VpnChannelRegistration() {
    channel.reset();
    bridge.reset();
    filter.reset();
  }
};

VpnChannelRegistration& Registration() {
  static VpnChannelRegistration registration;
  return registration;
}

std::unique_ptr<VpnServiceBridge> MakeBridge(QObject& window, VpnServiceBridge::Sender send) {
  QObject* target = &window;
  auto post = [target](VpnBridgeCompletion* record) {
    QCoreApplication::postEvent(
        target,
        std::make_unique<VpnCompletionEvent>(reinterpret_cast<std::uintptr_t>(record)).release());
    return true;
  };
  QPointer<QObject> guarded(&window);
  auto drain = [guarded] {
    if (guarded && QCoreApplication::instance()) {
      QCoreApplication::sendPostedEvents(guarded, VpnCompletionEvent::kType);
    }
  };
  return std::make_unique<VpnServiceBridge>(std::move(post), std::move(drain), std::move(send));
}

}  // namespace

void RegisterVpnChannel(channel::ChannelMessenger& messenger, QObject& window) {
  RegisterVpnChannel(messenger, window, {});
}

void RegisterVpnChannel(channel::ChannelMessenger& messenger, QObject& window,
                        VpnServiceBridge::Sender send) {
  VpnChannelRegistration& registration = Registration();
  auto bridge = MakeBridge(window, std::move(send));
  auto filter = std::make_unique<CompletionFilter>();
  window.installEventFilter(filter.get());

  // The earlier bridge drains through the earlier filter before that one goes.
  std::unique_ptr<VpnServiceBridge> earlier = std::exchange(registration.bridge, std::move(bridge));
  earlier.reset();
  registration.filter = std::move(filter);

  registration.channel = std::make_unique<channel::MethodChannel>(messenger, kChannelName);
  registration.channel->SetMethodCallHandler(
      [](const channel::MethodCall& call, std::unique_ptr<channel::MethodResult> result) {
        VpnServiceBridge* bridge = Registration().bridge.get();
        if (!bridge) return;  // unregistered: the call stays unanswered
        HandleVpnMethodCall(*bridge, call, std::move(result));
      });
}

void UnregisterVpnChannel() {
  VpnChannelRegistration& registration = Registration();
  if (registration.channel) registration.channel->SetMethodCallHandler({});
  if (auto bridge = std::move(registration.bridge)) StopVpnServiceBridge(*bridge);
  registration.filter.reset();
  registration.channel.reset();
}

void HandleVpnMethodCall(VpnServiceBridge& bridge, const channel::MethodCall& call,
                         std::unique_ptr<channel::MethodResult> result) {
  json request;
  try {
    request = json{
        {kRequestMethodKey, call.method.toStdString()},
        {kRequestArgsKey, call.arguments ? ChannelValueToJson(*call.arguments) : json::object()}};
  } catch (const std::exception& error) {
    result->Error(kInvalidArgumentCode, QString::fromUtf8(error.what()));
    return;
  }
  bridge.Submit(std::move(request), std::make_unique<ChannelPendingResult>(std::move(result)));
}

bool DeliverVpnCompletion(QEvent& event) {
  if (event.type() != VpnCompletionEvent::kType) return false;
  return DeliverVpnCompletion(kVpnCompletionMessage,
                              static_cast<VpnCompletionEvent&>(event).Record());
}

}  // namespace tovi::host
