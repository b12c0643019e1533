/*
 * Keeps the VPN session's owner, its owed route clean-up and the service's idle clock in step. A
 * begin first stops the earlier session; a stop removes routes, then stops the engine, then
 * releases the owner. The pipe loop's turn ends a session whose owner or engine is gone, then
 * checks whether the service has been idle long enough to stop.
 */
#include "service_state.h"

#include "tovi/common/native_log.h"

namespace tovi::service {

namespace {

constexpr std::string_view kOwnerExitedText = "VPN owner/engine exited; cleaning Windows routes";

}  // namespace

ServiceState::ServiceState(os::Clock& clock) : clock_(clock) {}

ServiceState::~ServiceState() {
  DestroyComponents();
}

void ServiceState::AttachNetwork(std::unique_ptr<SessionNetwork> network) {
  network_ = std::move(network);
}

void ServiceState::AttachEngine(std::unique_ptr<SessionEngine> engine) {
  engine_ = std::move(engine);
}

void ServiceState::DestroyComponents() {
  engine_.reset();
  network_.reset();
}

ServiceStatusReporter& ServiceState::KeepStatusReporter(os::ServiceHost& host) {
  status_ = std::make_unique<ServiceStatusReporter>(host);
  return *status_;
}

void ServiceState::MarkActive() {
  lastActivity_ = clock_.Now();
}

SessionBegin ServiceState::BeginOwnedSession(std::uint32_t clientPid) {
  if (!StopVpnSession()) return SessionBegin::kPreviousSessionLeft;
  if (!network_->SelectPhysicalInterface()) return SessionBegin::kNoPhysicalInterface;
  engine_->SetInterfaceAlias(network_->PhysicalAlias());
  if (heldClientPid_ != 0 && heldClientPid_ == clientPid && heldClient_.Valid()) {
    ownerProcess_ = std::move(heldClient_);
    heldClientPid_ = 0;
  } else if (ownerProcess_.Open(clientPid, os::PeerProcess::Access::kSynchronize) !=
             os::kErrorSuccess) {
    return SessionBegin::kClientNotSupervised;
  }
  ownerPid_ = clientPid;
  return SessionBegin::kOwned;
}

bool ServiceState::ApplyRoutes() {
  if (routesActive_) return true;
  routesActive_ = true;
  // The engine has its server addresses only after Start, and the network manager must get them
  // before it applies the routes.
  network_->SetServerAddresses(engine_->ServerAddresses());
  return network_->ApplyRoutes();
}

bool ServiceState::RemoveRoutes() {
  if (!routesActive_) return true;
  if (!network_->Cleanup()) return false;
  routesActive_ = false;
  return true;
}

bool ServiceState::StopVpnSession() {
  bool result = true;
  if (network_) result = RemoveRoutes();
  if (engine_) {
    // Tried even after a failed clean-up.
    result = engine_->Stop() && result;
    // Two kinds of false: a surviving engine keeps the owner recorded, while a failed clean-up
    // alone still releases it and leaves routesActive_ set, so WatchVpnOwner retries the clean-up
    // on later turns.
    if (engine_->IsRunning()) return false;
  }
  ownerProcess_.Close();
  ownerPid_ = 0;
  MarkActive();
  return result;
}

void ServiceState::StopSessionAfterFailure(std::uint32_t clientPid) {
  if (!OwnedByAnother(clientPid)) StopVpnSession();
}

void ServiceState::WatchVpnOwner() {
  if (ownerPid_ != 0) {
    const bool ownerEnded = ownerProcess_.HasEnded();
    const bool engineGone = !engine_ || !engine_->IsRunning();
    if (ownerEnded || engineGone) {
      WriteNativeLog(kOwnerExitedText);
      StopVpnSession();
    }
    // Still recorded means a healthy session or an engine that survived its stop; if the owner has
    // ended, the next turn tries the stop again.
    if (ownerPid_ != 0) return;
  }
  if (network_) RemoveRoutes();
}

bool ServiceState::IdleStopDue() {
  // An owed clean-up keeps the service alive to retry it.
  if (ownerPid_ != 0 || routesActive_) return false;
  if (clock_.Now() - lastActivity_ < kIdleStopAfter) return false;
  if (reportStopPending_) reportStopPending_();
  stopEvent_.Set();
  return true;
}

bool ServiceState::WatchOwnerAndCheckIdle() {
  WatchVpnOwner();
  return IdleStopDue();
}

}  // namespace tovi::service
