// A scripted handler for one channel name, for tests of the calling side: each method answers
// with the responses a test gave, in order (the last one repeats), or is held unanswered until
// the test answers or drops it. Unscripted methods answer "not implemented". Records every call.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <memory>

#include "tovi/channel/channel_messenger.h"

namespace tovi::channel::fake {

class ScriptedChannelHandler {
 public:
  ScriptedChannelHandler(ChannelMessenger& messenger, QString channel);
  ScriptedChannelHandler(const ScriptedChannelHandler&) = delete;
  ScriptedChannelHandler& operator=(const ScriptedChannelHandler&) = delete;
  ~ScriptedChannelHandler();

  void Answer(const QString& method, MethodResponse response);
  // Calls of the method wait in TakeHeld() until the test answers them (or drops them).
  void Hold(const QString& method);

  const QList<MethodCall>& Calls() const { return calls_; }
  int HeldCount() const { return static_cast<int>(held_.size()); }
  // The oldest held call's result; null when none is held.
  std::unique_ptr<MethodResult> TakeHeld();

 private:
  void Handle(const MethodCall& call, std::unique_ptr<MethodResult> result);

  ChannelMessenger& messenger_;
  QString channel_;
  QHash<QString, QList<MethodResponse>> answers_;
  QList<QString> heldMethods_;
  QList<MethodCall> calls_;
  std::deque<std::unique_ptr<MethodResult>> held_;
};

}  // namespace tovi::channel::fake
