// The endpoint the channels meet at: one handler per channel name; a call on a channel without a
// handler is answered "not implemented". UI thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "tovi/channel/method_call.h"
#include "tovi/channel/method_response.h"
#include "tovi/channel/method_result.h"

namespace tovi::channel {

class ChannelMessenger : public QObject {
 public:
  using Handler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;
  using ReplyCallback = std::function<void(const MethodResponse&)>;

  // An empty handler removes the channel's handler.
  void SetHandler(const QString& channel, Handler handler);
  bool HasHandler(const QString& channel) const;
  // The reply callback runs once, when the handler answers (possibly before Send returns).
  void Send(const QString& channel, const MethodCall& call, ReplyCallback reply);

 private:
  // Shared so that a handler that replaces itself during a call keeps running safely.
  QHash<QString, std::shared_ptr<Handler>> handlers_;
};

}  // namespace tovi::channel
