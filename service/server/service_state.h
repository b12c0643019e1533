// The service's one process-wide record: who owns the VPN, whether routes are set, the engine
// and the network manager, and when the service was last active. Everything here runs on the
// service's working thread; only the stop event is shared with the control thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "pipe_server.h"
#include "service_status_reporter.h"
#include "session_engine.h"
#include "session_network.h"
#include "tovi/os/clock.h"
#include "tovi/os/event.h"
#include "tovi/os/peer_process.h"

namespace tovi::service {

// With no owner and no routes, the service stops this long after it was last active.
inline constexpr std::chrono::milliseconds kIdleStopAfter{60000};

class ServiceState final : public PipeSession {
 public:
  explicit ServiceState(os::Clock& clock = os::SystemClock());
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;
  ~ServiceState() override;

  // Removes routes and DNS if they are set, stops the proxy core, releases the owner. False
  // while the proxy core survives its stop; the owner then stays recorded.
  bool StopVpnSession();
  // Ends the session when the owner process or the proxy core has ended; with no owner,
  // retries a clean-up that is still owed.
  void WatchVpnOwner();
  // With no owner and no routes, 60 s after the last activity: reports stop pending and sets
  // the stop event. True when it did.
  bool IdleStopDue();
  void MarkActive();

  // PipeSession
  bool WatchOwnerAndCheckIdle() override;
  bool OwnerRecorded() const override { return ownerPid != 0; }
  void StopSessionAfterFailure(std::uint32_t clientPid) override;
  nlohmann::json Dispatch(const nlohmann::json& request, std::uint32_t clientPid) override;

  os::Clock& clock;
  os::Event stopEvent;
  os::PeerProcess ownerProcess;
  std::uint32_t ownerPid = 0;
  bool routesActive = false;
  // Destroyed in this order, the engine first: members go in reverse.
  std::unique_ptr<SessionNetwork> network;
  std::unique_ptr<SessionEngine> engine;
  os::Clock::TimePoint lastActivity{};
  std::unique_ptr<ServiceStatusReporter> status;
  // Reports stop pending to the service manager (the idle stop).
  std::function<void()> reportStopPending;
};

}  // namespace tovi::service
