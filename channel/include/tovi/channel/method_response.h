// What the caller of a method channel gets back: a value, an error or "not implemented".
#pragma once

#include <QString>
#include <QVariant>

namespace tovi::channel {

struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };

  Kind kind = Kind::kNotImplemented;
  QVariant value;  // success only
  QString errorCode;
  QString errorMessage;
  QVariant errorDetails;

  static MethodResponse Success(const QVariant& value = QVariant()) {
    return MethodResponse{Kind::kSuccess, value, {}, {}, {}};
  }
  static MethodResponse Error(const QString& code, const QString& message,
                              const QVariant& details = QVariant()) {
    return MethodResponse{Kind::kError, {}, code, message, details};
  }
  static MethodResponse NotImplemented() { return MethodResponse{}; }
};

}  // namespace tovi::channel
