// One method call that a coroutine awaits, bounded by a time-out. The handler may answer before
// the call returns; an answer that comes after the time-out finds nobody and is dropped.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "tovi/channel/method_channel.h"
#include "tovi/channel/method_response.h"

namespace tovi::channel {

// No answer came within the call's limit.
class MethodCallTimeout : public std::runtime_error {
 public:
  MethodCallTimeout(const QString& channel, const QString& method, std::chrono::milliseconds limit);

  const QString& method() const { return method_; }

 private:
  QString method_;
};

// The call's answer (a value, an error or "not implemented"); throws MethodCallTimeout when
// none came within the limit.
QCoro::Task<MethodResponse> CallMethod(MethodChannel& channel, QString method,
                                       std::optional<QVariant> arguments,
                                       std::chrono::milliseconds limit);

}  // namespace tovi::channel
