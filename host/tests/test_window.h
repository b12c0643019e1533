// The host's UI-thread object for the channel tests; counts completion events that got past the
// bridge.
#pragma once

#include <QEvent>
#include <QObject>

#include "tovi/host/vpn_channel.h"

namespace tovi::host::testing {

class TestWindow final : public QObject {
 public:
  int strayCompletions = 0;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == VpnCompletionEvent::kType) ++strayCompletions;
    return QObject::event(event);
  }
};

}  // namespace tovi::host::testing
