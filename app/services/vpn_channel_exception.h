// A failure of the tunnel's native side as the connection manager sees it: a code, an English
// sentence shown to the user unchanged, a text for logs and reports, and the helper's exit code
// when the failure came from the route step.
#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace tovi::app {

enum class VpnChannelErrorCode {
  engineStartFailed,
  helperStartFailed,
  invalidNativeResponse,
  methodUnavailable,
  nativeFailure,
  permissionDenied,
  serviceUnavailable,
  timeout
};

// "VpnChannelErrorCode.<name>", as log lines write it.
QString toString(VpnChannelErrorCode code);

class VpnChannelException : public std::exception {
 public:
  VpnChannelException(VpnChannelErrorCode code, QString userMessage,
                      std::optional<QString> technical = std::nullopt,
                      std::optional<qint64> helperExitCode = std::nullopt);

  VpnChannelErrorCode code() const { return code_; }
  const QString& userMessage() const { return userMessage_; }
  const std::optional<QString>& technical() const { return technical_; }
  const std::optional<qint64>& helperExitCode() const { return helperExitCode_; }
  // No text form of its own beyond the type's name: reports append the code and the technical
  // text themselves.
  const char* what() const noexcept override { return "VpnChannelException"; }

 private:
  VpnChannelErrorCode code_;
  QString userMessage_;
  std::optional<QString> technical_;
  std::optional<qint64> helperExitCode_;
};

}  // namespace tovi::app
