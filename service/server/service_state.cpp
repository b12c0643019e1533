#include "service_state.h"

#include "request_dispatcher.h"
#include "tovi/common/native_log.h"

namespace tovi::service {

namespace {

constexpr std::string_view kOwnerExitedText = "VPN owner/engine exited; cleaning Windows routes";

}  // namespace

ServiceState::ServiceState(os::Clock& clockToUse) : clock(clockToUse) {}

ServiceState::~ServiceState() {
  engine.reset();
  network.reset();
}

void ServiceState::MarkActive() {
  lastActivity = clock.Now();
}

bool ServiceState::StopVpnSession() {
  bool result = true;
  if (network && routesActive) {
    result = network->Cleanup();
    if (result) routesActive = false;
  }
  if (engine) {
    // Tried even after a failed clean-up.
    result = engine->Stop() && result;
    if (engine->IsRunning()) return false;
  }
  ownerProcess.Close();
  ownerPid = 0;
  MarkActive();
  return result;
}

void ServiceState::WatchVpnOwner() {
  if (ownerPid != 0) {
    const bool ownerEnded = ownerProcess.HasEnded();
    const bool engineGone = !engine || !engine->IsRunning();
    if (ownerEnded || engineGone) {
      WriteNativeLog(kOwnerExitedText);
      StopVpnSession();
    }
    if (ownerPid != 0) return;
  }
  if (routesActive && network && network->Cleanup()) routesActive = false;
}

bool ServiceState::IdleStopDue() {
  if (ownerPid != 0 || routesActive) return false;
  if (clock.Now() - lastActivity < kIdleStopAfter) return false;
  if (reportStopPending) reportStopPending();
  stopEvent.Set();
  return true;
}

bool ServiceState::WatchOwnerAndCheckIdle() {
  WatchVpnOwner();
  return IdleStopDue();
}

void ServiceState::StopSessionAfterFailure(std::uint32_t clientPid) {
  if (ownerPid == 0 || ownerPid == clientPid) StopVpnSession();
}

nlohmann::json ServiceState::Dispatch(const nlohmann::json& request, std::uint32_t clientPid) {
  return DispatchPipeRequest(*this, request, clientPid);
}

}  // namespace tovi::service
