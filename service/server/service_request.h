// A trusted client's request from its bytes to its reply: the nesting bound, parse, dispatch,
// the failure path for anything that raises, and the reply's encoding.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipe_server.h"

namespace tovi::service {

// Never raises a standard exception: a request that raises is answered "NATIVE_FAILURE" with
// the exception's text. Text nested deeper than kMaxJsonDepth raises before it is parsed.
nlohmann::json HandleServiceRequest(PipeSession& session, std::string_view request,
                                    std::uint32_t clientPid);

// The session stop of a failed request (PipeSession::StopSessionAfterFailure), then
// "NATIVE_FAILURE" with the exception's text.
nlohmann::json FailedRequestReply(PipeSession& session, const std::exception& error,
                                  std::uint32_t clientPid);

// The reply as one pipe message. A reply that cannot be encoded takes the failure path: the
// encoder's text goes to the native log and is answered "NATIVE_FAILURE", so one reply never
// ends the service.
std::string EncodeServiceReply(PipeSession& session, const nlohmann::json& reply,
                               std::uint32_t clientPid);

}  // namespace tovi::service
