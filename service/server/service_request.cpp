/*
 * Carries a request from text to encoded reply and turns standard exceptions into error replies.
 * Parsing and dispatch share one try block; encoding has its own, because a dispatched value can
 * still hold text that JSON cannot carry. Both failure paths meet in FailedRequestReply, which
 * stops the session before it builds the answer.
 */
#include "service_request.h"

#include <stdexcept>

#include "tovi/common/compact_json.h"
#include "tovi/common/native_log.h"
#include "tovi/common/service_protocol.h"
#include "tovi/common/utf.h"

namespace tovi::service {

namespace {

constexpr const char* kRequestTooDeep = "Request is nested too deeply";

}  // namespace

nlohmann::json FailedRequestReply(PipeSession& session, const std::exception& error,
                                  std::uint32_t clientPid) {
  session.StopSessionAfterFailure(clientPid);
  return BuildErrorReply(kNativeFailureCode, RepairUtf8(error.what()));
}

nlohmann::json HandleServiceRequest(PipeSession& session, std::string_view request,
                                    std::uint32_t clientPid) {
  try {
    // Thrown inside the try, so a request nested too deeply also stops the session, just as a
    // parse error does.
    if (NestsDeeperThan(request)) throw std::runtime_error(kRequestTooDeep);
    const nlohmann::json parsed = nlohmann::json::parse(request.begin(), request.end());
    return session.Dispatch(parsed, clientPid);
  } catch (const std::exception& error) {
    return FailedRequestReply(session, error, clientPid);
  }
}

std::string EncodeServiceReply(PipeSession& session, const nlohmann::json& reply,
                               std::uint32_t clientPid) {
  try {
    return DumpCompactJson(reply);
  } catch (const nlohmann::json::exception& error) {
    WriteNativeLog(error.what());
    // The library's own text is ASCII: this reply always encodes.
    return DumpCompactJson(FailedRequestReply(session, error, clientPid));
  }
}

}  // namespace tovi::service
