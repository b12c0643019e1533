/*
 * Funnels every form of answer through Answer(), which hands only the first to the subclass's
 * Deliver().
 */
#include "tovi/channel/method_result.h"

#include <QtGlobal>

#include <utility>

namespace tovi::channel {

void MethodResult::Success(const QVariant& value) {
  Answer(MethodResponse::Success(value));
}

void MethodResult::Error(const QString& code, const QString& message, const QVariant& details) {
  Answer(MethodResponse::Error(code, message, details));
}

void MethodResult::NotImplemented() {
  Answer(MethodResponse::NotImplemented());
}

void MethodResult::Answer(MethodResponse response) {
  if (answered_) {
    qWarning("method channel: a call was answered twice; the later answer is ignored");
    return;
  }
  // Set before Deliver(), which may run caller code at once: a second answer made from there must
  // already be refused.
  answered_ = true;
  Deliver(std::move(response));
}

}  // namespace tovi::channel
