// The service's one process-wide record: the VPN session (who owns the VPN, whether a route
// clean-up is owed, the engine and the network manager) behind named operations, and the
// service's life around it (the stop event, the status reports, the last activity). Everything
// here runs on the service's working thread; only the stop event and the status reporter are
// shared with the control thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "service_status_reporter.h"
#include "session_engine.h"
#include "session_network.h"
#include "tovi/os/clock.h"
#include "tovi/os/event.h"
#include "tovi/os/peer_process.h"

namespace tovi::service {

// With no owner and no routes, the service stops this long after it was last active.
inline constexpr std::chrono::milliseconds kIdleStopAfter{60000};

// How BeginOwnedSession ended.
enum class SessionBegin {
  kOwned,
  // The earlier session's routes or proxy core could not be removed.
  kPreviousSessionLeft,
  // No physical interface could be chosen; the network manager's last error says why.
  kNoPhysicalInterface,
  // The client's process could not be opened; nobody owns the VPN.
  kClientNotSupervised,
};

class ServiceState final {
 public:
  explicit ServiceState(os::Clock& clock = os::SystemClock());
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;
  ~ServiceState();

  // Made at service start, the network manager first.
  void AttachNetwork(std::unique_ptr<SessionNetwork> network);
  void AttachEngine(std::unique_ptr<SessionEngine> engine);
  // The engine first, then the network manager, whose destructor removes routes and DNS and
  // closes the adapter.
  void DestroyComponents();
  bool HasNetwork() const { return network_ != nullptr; }
  bool HasEngine() const { return engine_ != nullptr; }
  SessionNetwork& Network() { return *network_; }
  SessionEngine& Engine() { return *engine_; }

  // Ends the earlier session, chooses the physical interface, binds the coming configuration
  // to it and records the client as the owner: the process held for this request when it is
  // this client's (see HoldClient), else the client opened by its id with synchronise access.
  SessionBegin BeginOwnedSession(std::uint32_t clientPid);
  // The process the pipe's client check held for the request being dispatched; a session it
  // begins takes it as the owner. DropHeldClient after the dispatch: no later request can take
  // it over then, and ReleaseHeldClient hands it back to be closed.
  void HoldClient(std::uint32_t clientPid, os::PeerProcess process) {
    heldClient_ = std::move(process);
    heldClientPid_ = heldClient_.Valid() ? clientPid : 0;
  }
  void DropHeldClient() { heldClientPid_ = 0; }
  os::PeerProcess ReleaseHeldClient() {
    heldClientPid_ = 0;
    return std::move(heldClient_);
  }
  bool OwnerRecorded() const { return ownerPid_ != 0; }
  // Another process than this client owns the VPN.
  bool OwnedByAnother(std::uint32_t clientPid) const {
    return ownerPid_ != 0 && ownerPid_ != clientPid;
  }
  std::uint32_t OwnerPid() const { return ownerPid_; }
  bool OwnerProcessOpen() const { return ownerProcess_.Valid(); }

  // Bypass routes, split routes and tunnel DNS for the engine's servers. A clean-up is owed
  // from before the apply, so a failed apply still owes one; while one is owed nothing is
  // applied again and the answer is true.
  bool ApplyRoutes();
  // Runs the owed clean-up, if any; true when none is owed any more.
  bool RemoveRoutes();
  bool RoutesActive() const { return routesActive_; }

  // Removes routes and DNS if they are set, stops the proxy core, releases the owner. False
  // while the proxy core survives its stop; the owner then stays recorded.
  bool StopVpnSession();
  // After a request of this client failed: the owner's own failure, or any while nobody owns
  // the VPN, stops the session; another client's leaves the owner's session alone.
  void StopSessionAfterFailure(std::uint32_t clientPid);
  // Ends the session when the owner process or the proxy core has ended; with no owner,
  // retries a clean-up that is still owed.
  void WatchVpnOwner();
  // With no owner and no routes, 60 s after the last activity: reports stop pending and sets
  // the stop event. True when it did.
  bool IdleStopDue();
  // The pipe loop's turn: the owner watch, then the idle check.
  bool WatchOwnerAndCheckIdle();
  void MarkActive();

  os::Event& StopEvent() { return stopEvent_; }
  // Made when the service main begins and kept for the life of the process: the control
  // thread may still report through it.
  ServiceStatusReporter& KeepStatusReporter(os::ServiceHost& host);
  ServiceStatusReporter* StatusReporter() const { return status_.get(); }
  // Reports stop pending for the idle stop; none outside the service's run.
  void SetStopPendingReport(std::function<void()> report) {
    reportStopPending_ = std::move(report);
  }

 private:
  os::Clock& clock_;
  os::Event stopEvent_;
  os::PeerProcess ownerProcess_;
  std::uint32_t ownerPid_ = 0;
  os::PeerProcess heldClient_;
  std::uint32_t heldClientPid_ = 0;
  bool routesActive_ = false;
  // Destroyed in this order, the engine first: members go in reverse.
  std::unique_ptr<SessionNetwork> network_;
  std::unique_ptr<SessionEngine> engine_;
  os::Clock::TimePoint lastActivity_{};
  std::unique_ptr<ServiceStatusReporter> status_;
  std::function<void()> reportStopPending_;
};

}  // namespace tovi::service
