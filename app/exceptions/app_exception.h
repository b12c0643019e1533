// Any failure as screens and state holders show it: a kind and a user sentence shown unchanged.
#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace tovi::app {

enum class AppErrorType {
  noInternet,
  timeout,
  serverUnavailable,
  unauthorized,
  validation,
  unexpected
};

// "AppErrorType.<name>".
QString toString(AppErrorType type);

class AppException : public std::exception {
 public:
  AppException(AppErrorType type, QString message, std::optional<int> statusCode = std::nullopt);

  AppErrorType type() const { return type_; }
  const QString& message() const { return message_; }
  std::optional<int> statusCode() const { return statusCode_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  AppErrorType type_;
  QString message_;
  std::optional<int> statusCode_;
  std::string what_;
};

}  // namespace tovi::app
