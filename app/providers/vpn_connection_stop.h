// The two operations that end a connection: stopVpn brings a running or starting tunnel back to
// idle; cancelConnection aborts a start still under way and waits a bounded time for it to end.
// A native stop that arrives while the start sequence holds the lifecycle lock waits for it, so
// its stop reaches the service after that sequence; concurrent stops share one stop call. Owned
// by VpnProvider, whose fields it changes through the holder's own operations.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <memory>

#include "utils/time_scale.h"

namespace tovi::app {

class VpnProvider;
class VpnConnectionStart;

class VpnConnectionStop {
 public:
  VpnConnectionStop(VpnProvider& holder, VpnConnectionStart& start, TimeScale scale = {});
  VpnConnectionStop(const VpnConnectionStop&) = delete;
  VpnConnectionStop& operator=(const VpnConnectionStop&) = delete;

  // Completes when the tunnel is stopped and the holder idle; on failure the holder shows the
  // error state with a user text and the failure passes on. A stop already under way: returns
  // at once.
  QCoro::Task<void> stopVpn(bool keepInternetWatchdog = false, bool userRequested = true);
  // Completes when the cancelled start has ended (idle) or after the 8 s wait (error). Never
  // fails.
  QCoro::Task<void> cancelConnection();
  // True when no start is in progress, at once or within 8 s.
  QCoro::Task<bool> _waitForCancelledStartToFinish();

 private:
  // As above, for the cancel of that session: a later session ends the wait.
  QCoro::Task<bool> _waitForCancelledStartToFinish(std::uint64_t session);
  // No start, stop or cancel has begun since the one that took this session.
  bool _sameSession(std::uint64_t session) const;
  // What both operations leave once the native side is stopped; the watchdog ends unless the
  // stop keeps it.
  void _releaseSession(bool endWatchdog);

  VpnProvider& holder_;
  VpnConnectionStart& start_;
  TimeScale scale_;
  // Expires with this object: a stop resumed after the holder went touches nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tovi::app
