// A method-channel call that did not answer with a value: the handler's error (a code, a message
// and details) or its "not implemented" answer.
#pragma once

#include <QString>
#include <QVariant>

#include <stdexcept>

#include "tovi/channel/method_response.h"

namespace tovi::app {

class ChannelCallError : public std::runtime_error {
 public:
  enum class Kind { error, notImplemented };

  static ChannelCallError error(QString code, QString message, QVariant details = QVariant());
  static ChannelCallError notImplemented(QString channel, QString method);

  // The answer's value; throws the ChannelCallError the answer stands for otherwise.
  static QVariant valueOf(const channel::MethodResponse& response, const QString& channel,
                          const QString& method);

  Kind kind() const { return kind_; }
  // Error only: the message is empty and the details an invalid QVariant when absent.
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  const QVariant& details() const { return details_; }

 private:
  ChannelCallError(Kind kind, const QString& text, QString code, QString message, QVariant details);

  Kind kind_;
  QString code_;
  QString message_;
  QVariant details_;
};

}  // namespace tovi::app
