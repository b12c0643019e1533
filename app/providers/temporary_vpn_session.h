// The temporary key session's tunnel: started for a given time without the access check, and
// stopped when that time is up. The timer belongs to the connection it started: a stop, a
// cancel or another start since then (each moves the holder's session counter) means the
// tunnel running now is not the temporary one, and the timer leaves it alone.
// Owned by VpnProvider (a child of it), on the application's event loop.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>

#include "providers/temporary_vpn_starter.h"
#include "providers/vpn_provider.h"
#include "utils/time_scale.h"

namespace tovi::app {

class TemporaryVpnSession : public QObject {
  Q_OBJECT

 public:
  // Both outlive this object: the holder owns it, and the starter is the holder.
  TemporaryVpnSession(VpnProvider& provider, TemporaryVpnStarter& starter, TimeScale scale = {});

  // True when the tunnel runs at the end. Connected already: true, and the running session is
  // not limited. The duration is held to 1 s .. 24 h (none or non-positive: 600 s).
  QCoro::Task<bool> startTemporaryVpnForKey(std::chrono::seconds duration);

  // A temporary session runs: its timer is set and its connection still holds. The watchdog
  // skips its running access re-check meanwhile.
  bool tempSessionActive() const;
  // The armed timer's length (before scaling); none without one.
  std::optional<std::chrono::seconds> tempSessionTimer() const;

 private:
  void arm(std::chrono::seconds duration);
  void disarm();
  void onTimerFired();
  static QCoro::Task<void> autoStop(QPointer<VpnProvider> provider, QCoro::Task<void> stop);

  VpnProvider& provider_;
  TemporaryVpnStarter& starter_;
  TimeScale scale_;
  QTimer timer_;
  bool active_ = false;
  std::chrono::seconds duration_{0};
  // The session counter of the connection the temporary start made.
  std::uint64_t boundGeneration_ = 0;
};

}  // namespace tovi::app
