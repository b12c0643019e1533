// A failed backend call: a kind, a complete user sentence and, when a response came, its status.
#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace tovi::app {

// The order of the first five is shared with AppErrorType.
enum class ApiErrorType {
  noInternet,
  timeout,
  serverUnavailable,
  unauthorized,
  validation,
  malformedResponse,
  unknown
};

// "ApiErrorType.<name>", as log lines write it.
QString toString(ApiErrorType type);

class ApiException : public std::exception {
 public:
  ApiException(ApiErrorType type, QString message, std::optional<int> statusCode = std::nullopt);

  ApiErrorType type() const { return type_; }
  const QString& message() const { return message_; }
  std::optional<int> statusCode() const { return statusCode_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ApiErrorType type_;
  QString message_;
  std::optional<int> statusCode_;
  std::string what_;
};

}  // namespace tovi::app
