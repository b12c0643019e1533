// A trusted client's request from its bytes to its reply: parse, dispatch, and the failure
// path for anything that raises.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipe_server.h"

namespace tovi::service {

// Never raises a standard exception: a request that raises stops the session and is answered
// "NATIVE_FAILURE" with the exception's text.
nlohmann::json HandleServiceRequest(PipeSession& session, std::string_view request,
                                    std::uint32_t clientPid);

// Stops the session, then "NATIVE_FAILURE" with the exception's text.
nlohmann::json FailedRequestReply(PipeSession& session, const std::exception& error);

}  // namespace tovi::service
