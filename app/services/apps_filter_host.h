// What the per-application settings need of the connection state holder that owns them: whether
// a tunnel runs, its restart, and the notification of the screens.
#pragma once

#include <QCoroTask>

#include "model/apps_filter.h"

namespace tovi::app {

class AppsFilterHost {
 public:
  virtual ~AppsFilterHost() = default;

  // A server is current and the tunnel runs (believed running, or shown connected).
  virtual bool _isTunnelRunning() const = 0;
  // Stops the tunnel (with the stop's defaults), then starts it again for the current user and
  // server with these rules; the start makes its access check again. A failure of the stop
  // passes on; a failed start leaves its own outcome in the holder and completes normally.
  virtual QCoro::Task<void> _restartTunnel(AppsFilter rules) = 0;
  virtual void notifyListeners() = 0;
};

}  // namespace tovi::app
