// One service request in, one reply out: the method table, the owner gate and the methods, on
// the VPN session's named operations.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "pipe_server.h"
#include "service_state.h"

namespace tovi::service {

// Raises the JSON library's errors for a missing or non-string "method" and for arguments of
// the wrong type; the pipe loop answers "NATIVE_FAILURE" then.
nlohmann::json DispatchPipeRequest(ServiceState& state, const nlohmann::json& request,
                                   std::uint32_t clientPid);

// What the pipe loop drives: the session's watch, idle check and failure stop, and the
// dispatcher for each request.
class RequestDispatcher final : public PipeSession {
 public:
  explicit RequestDispatcher(ServiceState& state) : state_(state) {}

  bool WatchOwnerAndCheckIdle() override { return state_.WatchOwnerAndCheckIdle(); }
  bool OwnerRecorded() const override { return state_.OwnerRecorded(); }
  void StopSessionAfterFailure(std::uint32_t clientPid) override {
    state_.StopSessionAfterFailure(clientPid);
  }
  void HoldClient(std::uint32_t clientPid, os::PeerProcess process) override {
    state_.HoldClient(clientPid, std::move(process));
  }
  os::PeerProcess ReleaseHeldClient() override { return state_.ReleaseHeldClient(); }
  nlohmann::json Dispatch(const nlohmann::json& request, std::uint32_t clientPid) override;

 private:
  ServiceState& state_;
};

}  // namespace tovi::service
