#include "service_request.h"

#include "service_reply.h"

namespace tovi::service {

namespace {

constexpr std::string_view kNativeFailureCode = "NATIVE_FAILURE";

}  // namespace

nlohmann::json FailedRequestReply(PipeSession& session, const std::exception& error) {
  session.StopSession();
  return BuildErrorReply(kNativeFailureCode, RepairUtf8(error.what()));
}

nlohmann::json HandleServiceRequest(PipeSession& session, std::string_view request,
                                    std::uint32_t clientPid) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(request.begin(), request.end());
    return session.Dispatch(parsed, clientPid);
  } catch (const std::exception& error) {
    return FailedRequestReply(session, error);
  }
}

}  // namespace tovi::service
