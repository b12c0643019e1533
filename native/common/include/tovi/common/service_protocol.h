// The pipe protocol between the host and the service: method names, the keys of requests,
// arguments, replies and result records, the error codes, and the two reply shapes. The texts
// of the messages stay with the code that makes them.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovi {

// Methods, compared as whole bytes, case-sensitively.
inline constexpr std::string_view kMethodIsRunning = "isRunning";
inline constexpr std::string_view kMethodStatus = "status";
inline constexpr std::string_view kMethodGetLastNativeResponse = "getLastNativeResponse";
inline constexpr std::string_view kMethodGetXrayLastError = "getXrayLastError";
inline constexpr std::string_view kMethodGetXrayVersion = "getXrayVersion";
inline constexpr std::string_view kMethodTunnelState = "tunnelState";
inline constexpr std::string_view kMethodTrafficStats = "trafficStats";
inline constexpr std::string_view kMethodLogConnectionProbe = "logConnectionProbe";
inline constexpr std::string_view kMethodStop = "stop";
inline constexpr std::string_view kMethodStart = "start";
inline constexpr std::string_view kMethodSetAppRules = "setAppRules";
inline constexpr std::string_view kMethodRunHelper = "runHelper";

// ServiceRequest: {"method": string, "args": object}; an absent "args" is the empty object.
inline constexpr const char* kRequestMethodKey = "method";
inline constexpr const char* kRequestArgsKey = "args";

// Arguments.
inline constexpr const char* kArgMessage = "message";
inline constexpr const char* kArgConfig = "config";
inline constexpr const char* kArgConfigData = "config_data";
inline constexpr const char* kArgAppsFilterMode = "apps_filter_mode";
inline constexpr const char* kArgSelectedApps = "selected_apps";
inline constexpr const char* kArgAction = "action";
inline constexpr const char* kArgTimeoutMs = "timeoutMs";

// runHelper actions; "start" is the default.
inline constexpr std::string_view kHelperActionStart = "start";
inline constexpr std::string_view kHelperActionStop = "stop";
inline constexpr std::string_view kHelperActionStatus = "status";

// ServiceOkReply {"ok": true, "result": value}; ServiceErrorReply {"code", "message", "ok": false}.
inline constexpr const char* kReplyOkKey = "ok";
inline constexpr const char* kReplyResultKey = "result";
inline constexpr const char* kReplyCodeKey = "code";
inline constexpr const char* kReplyMessageKey = "message";

// TunnelState.
inline constexpr const char* kTunnelPresentKey = "present";
inline constexpr const char* kTunnelUpKey = "up";
inline constexpr const char* kTunnelPersistentKey = "persistent";
inline constexpr const char* kTunnelServiceVersionKey = "serviceVersion";
inline constexpr int kTunnelServiceVersion = 2;
// TrafficStats.
inline constexpr const char* kDownloadBytesKey = "download_bytes";
inline constexpr const char* kUploadBytesKey = "upload_bytes";
// HelperResult.
inline constexpr const char* kHelperOkKey = "ok";
inline constexpr const char* kHelperExitCodeKey = "exitCode";
inline constexpr const char* kHelperTimedOutKey = "timedOut";
inline constexpr const char* kHelperMessageKey = "message";

// Error codes of the service.
inline constexpr std::string_view kPermissionDeniedCode = "PERMISSION_DENIED";
inline constexpr std::string_view kNativeFailureCode = "NATIVE_FAILURE";
inline constexpr std::string_view kVpnInUseCode = "VPN_IN_USE";
inline constexpr std::string_view kInvalidArgumentCode = "INVALID_ARGUMENT";
inline constexpr std::string_view kStopFailedCode = "STOP_FAILED";
inline constexpr std::string_view kStartFailedCode = "START_FAILED";
inline constexpr std::string_view kLocalNetworkFailedCode = "LOCAL_NETWORK_FAILED";
inline constexpr std::string_view kSetRulesFailedCode = "SET_RULES_FAILED";
inline constexpr std::string_view kMethodUnavailableCode = "METHOD_UNAVAILABLE";
// Error codes the host's pipe client answers for a service it cannot reach.
inline constexpr std::string_view kServiceUnavailableCode = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kTimeoutCode = "TIMEOUT";

// The replies are made member by member: from an initializer list, nlohmann makes each member
// a two-element array first, and a small reply costs three times as much.

// The value becomes "result" unchanged.
inline nlohmann::json BuildOkReply(nlohmann::json value) {
  nlohmann::json reply(nlohmann::json::value_t::object);
  reply.emplace(kReplyOkKey, true);
  reply.emplace(kReplyResultKey, std::move(value));
  return reply;
}

inline nlohmann::json BuildErrorReply(std::string_view code, std::string_view message) {
  nlohmann::json reply(nlohmann::json::value_t::object);
  reply.emplace(kReplyCodeKey, code);
  reply.emplace(kReplyMessageKey, message);
  reply.emplace(kReplyOkKey, false);
  return reply;
}

}  // namespace tovi
