#include "tovi/host/vpn_channel.h"

#include <QCoreApplication>
#include <QPointer>

#include <mutex>
#include <utility>

#include "tovi/channel/method_channel.h"
#include "tovi/common/service_protocol.h"
#include "tovi/host/channel_json.h"
#include "tovi/host/posted_vpn_completions.h"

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

// The window the completions are posted to, forgotten when the window is destroyed: a post after
// that fails (the call stays unanswered) instead of reaching a freed object. The worker posts
// under the lock, so the window cannot go in the middle of a post.
class CompletionTarget {
 public:
  explicit CompletionTarget(QObject& window) : window_(&window) {}
  CompletionTarget(const CompletionTarget&) = delete;
  CompletionTarget& operator=(const CompletionTarget&) = delete;
  ~CompletionTarget() { QObject::disconnect(watch_); }

  static std::shared_ptr<CompletionTarget> Watch(QObject& window) {
    auto target = std::make_shared<CompletionTarget>(window);
    std::weak_ptr<CompletionTarget> weak = target;
    target->watch_ = QObject::connect(&window, &QObject::destroyed, [weak] {
      if (const auto alive = weak.lock()) alive->Forget();
    });
    return target;
  }

  bool Post(std::uintptr_t record) {
    std::lock_guard lock(mutex_);
    if (!window_) return false;
    QCoreApplication::postEvent(window_, std::make_unique<VpnCompletionEvent>(record).release());
    return true;
  }

 private:
  void Forget() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }

  std::mutex mutex_;
  QObject* window_;
  QMetaObject::Connection watch_;
};

// The process-wide registration. At program exit a channel still held is deleted first, then a
// bridge still held is stopped.
struct VpnChannelRegistration {
  // Taken first, so that it is destroyed after this registration: the bridge stopped below still
  // posts and delivers completions.
  PostedVpnCompletions& posted = PostedVpnCompletions::Instance();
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
  auto post = [target = CompletionTarget::Watch(window)](VpnBridgeCompletion* record) {
    return target->Post(reinterpret_cast<std::uintptr_t>(record));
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
