// A named channel on a messenger. The host side sets the handler; the application side invokes
// methods. Deleting the channel removes the handler it set.
#pragma once

#include <QPointer>
#include <QString>

#include <optional>

#include "tovi/channel/channel_messenger.h"

namespace tovi::channel {

class MethodChannel {
 public:
  MethodChannel(ChannelMessenger& messenger, QString name);
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;
  ~MethodChannel();

  const QString& Name() const { return name_; }
  // An empty handler removes it: later calls are answered "not implemented".
  void SetMethodCallHandler(ChannelMessenger::Handler handler);
  void InvokeMethod(const QString& method, std::optional<QVariant> arguments,
                    ChannelMessenger::ReplyCallback reply);

 private:
  // A channel may outlive its messenger at program exit.
  QPointer<ChannelMessenger> messenger_;
  QString name_;
  bool handlerSet_ = false;
};

}  // namespace tovi::channel
