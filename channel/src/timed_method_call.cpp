#include "tovi/channel/timed_method_call.h"

#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace tovi::channel {
namespace {

// What the waiting call and its two possible ends (the answer, the time-out) share. Only the
// waiting coroutine owns it; the ends hold weak references, so an end that comes after the
// coroutine is gone does nothing.
struct PendingCall {
  std::optional<MethodResponse> response;
  bool timedOut = false;
  std::coroutine_handle<> waiter;

  void Resume() {
    if (auto waiting = std::exchange(waiter, {})) waiting.resume();
  }
};

// Suspends only while the answer is missing: one that came during InvokeMethod is used at once.
class AnswerAwaiter {
 public:
  AnswerAwaiter(std::shared_ptr<PendingCall> call, std::chrono::milliseconds limit)
      : call_(std::move(call)), limit_(limit) {}

  bool await_ready() const noexcept { return call_->response.has_value(); }
  void await_suspend(std::coroutine_handle<> waiter) {
    call_->waiter = waiter;
    // A single shot owned by nobody: it may fire after the call ended and then finds no call.
    // Precise: a coarse timer may fire up to 5 % before the limit.
    QTimer::singleShot(limit_, Qt::PreciseTimer, [weak = std::weak_ptr<PendingCall>(call_)] {
      const auto call = weak.lock();
      if (!call || call->response) return;
      call->timedOut = true;
      call->Resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<PendingCall> call_;
  std::chrono::milliseconds limit_;
};

}  // namespace

MethodCallTimeout::MethodCallTimeout(const QString& channel, const QString& method,
                                     std::chrono::milliseconds limit)
    : std::runtime_error("TimeoutException: " + channel.toStdString() + "." + method.toStdString() +
                         " had no answer within " + std::to_string(limit.count()) + " ms"),
      method_(method) {}

QCoro::Task<MethodResponse> CallMethod(MethodChannel& channel, QString method,
                                       std::optional<QVariant> arguments,
                                       std::chrono::milliseconds limit) {
  const QString channelName = channel.Name();
  auto call = std::make_shared<PendingCall>();
  channel.InvokeMethod(method, std::move(arguments),
                       [weak = std::weak_ptr<PendingCall>(call)](const MethodResponse& answer) {
                         const auto pending = weak.lock();
                         if (!pending || pending->response || pending->timedOut) return;
                         pending->response = answer;
                         pending->Resume();
                       });
  AnswerAwaiter answer(call, limit);
  co_await answer;
  if (!call->response) throw MethodCallTimeout(channelName, method, limit);
  // A copy out: QCoro moves whatever co_return is given.
  MethodResponse response = *call->response;
  co_return response;
}

}  // namespace tovi::channel
