// One service request in, one reply out: the method table, the owner gate and the methods.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace tovi::service {

class ServiceState;

// Raises the JSON library's errors for a missing or non-string "method" and for arguments of
// the wrong type; the pipe loop stops the session and answers "NATIVE_FAILURE" then.
nlohmann::json DispatchPipeRequest(ServiceState& state, const nlohmann::json& request,
                                   std::uint32_t clientPid);

}  // namespace tovi::service
