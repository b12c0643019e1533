/*
 * Turns a method-channel answer into a plain value or a throw, so callers handle failures as
 * exceptions. The two factories write the what() text and fill the fields through the private
 * constructor.
 */
#include "exceptions/channel_call_error.h"

#include <utility>

namespace tovi::app {

ChannelCallError::ChannelCallError(Kind kind, const QString& text, QString code, QString message,
                                   QVariant details)
    : std::runtime_error(text.toStdString()),
      kind_(kind),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

ChannelCallError ChannelCallError::error(QString code, QString message, QVariant details) {
  // Built before the moves below empty code and message. Code "a" with message "b" gives
  // "ChannelCallError(code=a, message=b)".
  const QString text = QStringLiteral("ChannelCallError(code=") + code +
                       QStringLiteral(", message=") + message + QStringLiteral(")");
  return ChannelCallError(Kind::error, text, std::move(code), std::move(message),
                          std::move(details));
}

ChannelCallError ChannelCallError::notImplemented(QString channel, QString method) {
  const QString text = QStringLiteral("No implementation found for method ") + method +
                       QStringLiteral(" on channel ") + channel;
  // The channel and method names survive only in the text; code, message and details stay empty.
  return ChannelCallError(Kind::notImplemented, text, {}, {}, {});
}

QVariant ChannelCallError::valueOf(const channel::MethodResponse& response, const QString& channel,
                                   const QString& method) {
  switch (response.kind) {
    case channel::MethodResponse::Kind::kSuccess:
      return response.value;
    case channel::MethodResponse::Kind::kError:
      throw error(response.errorCode, response.errorMessage, response.errorDetails);
    case channel::MethodResponse::Kind::kNotImplemented:
      // Leaves the switch to share the final throw with any kind outside the enumerators, so no
      // path ends without a value or an exception.
      break;
  }
  throw notImplemented(channel, method);
}

}  // namespace tovi::app
