// The pending answer of one method call. The handler answers it exactly once, now or later, on the
// UI thread; answers after the first are ignored. Destroyed unanswered, the call stays unanswered
// and the caller's own time-out ends it.
#pragma once

#include <QString>
#include <QVariant>

#include "tovi/channel/method_response.h"

namespace tovi::channel {

class MethodResult {
 public:
  MethodResult() = default;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  virtual ~MethodResult() = default;

  void Success(const QVariant& value = QVariant());
  void Error(const QString& code, const QString& message, const QVariant& details = QVariant());
  void NotImplemented();
  void Answer(MethodResponse response);

  bool Answered() const { return answered_; }

 protected:
  virtual void Deliver(MethodResponse response) = 0;

 private:
  bool answered_ = false;
};

}  // namespace tovi::channel
