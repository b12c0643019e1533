#include "request_dispatcher.h"

#include <string>
#include <string_view>
#include <vector>

#include "service_reply.h"
#include "tovi/common/native_log.h"

namespace tovi::service {

namespace {

constexpr std::size_t kProbeMessageLimit = 512;
constexpr std::string_view kDefaultFilterMode = "allow";
constexpr std::string_view kDefaultHelperAction = "start";
constexpr std::string_view kXrayVersionText = "Bundled Xray (Windows service)";
constexpr int kTunnelServiceVersion = 2;

constexpr std::string_view kVpnInUseCode = "VPN_IN_USE";
constexpr std::string_view kVpnInUseMessage = "The VPN is already controlled by another app window";
constexpr std::string_view kInvalidArgumentCode = "INVALID_ARGUMENT";
constexpr std::string_view kProbeTooLongMessage = "Probe summary is too long";
constexpr std::string_view kStopFailedCode = "STOP_FAILED";
constexpr std::string_view kStopFailedMessage = "Windows VPN cleanup failed";
constexpr std::string_view kStartFailedCode = "START_FAILED";
constexpr std::string_view kPreviousRoutesMessage = "Previous Windows routes could not be removed";
constexpr std::string_view kCannotSuperviseMessage = "Cannot supervise VPN app lifetime";
constexpr std::string_view kLocalNetworkFailedCode = "LOCAL_NETWORK_FAILED";
constexpr std::string_view kSetRulesFailedCode = "SET_RULES_FAILED";
constexpr std::string_view kMethodUnavailableCode = "METHOD_UNAVAILABLE";
constexpr std::string_view kMethodUnavailableMessage = "Unsupported Windows VPN operation";

constexpr int kHelperFailure = 1;
constexpr int kHelperEngineNotRunning = 3;
constexpr int kHelperInvalidAction = -2;
constexpr std::string_view kEngineNotRunningMessage = "VPN engine is not running";
constexpr std::string_view kInvalidActionMessage = "Invalid route operation";
constexpr std::string_view kNetworkDoneMessage = "Windows network operation completed";

// A present key must hold the expected type: value() raises the library's type error.
std::string StringArgument(const nlohmann::json& args, const char* key, std::string_view fallback) {
  return args.value(key, std::string(fallback));
}

std::vector<std::string> StringListArgument(const nlohmann::json& args, const char* key) {
  return args.value(key, std::vector<std::string>{});
}

nlohmann::json LogConnectionProbe(const nlohmann::json& args) {
  std::string text = StringArgument(args, "message", "");
  if (text.size() > kProbeMessageLimit) {
    return BuildErrorReply(kInvalidArgumentCode, kProbeTooLongMessage);
  }
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  WriteNativeLog(text);
  return BuildOkReply(true);
}

nlohmann::json Start(ServiceState& state, const nlohmann::json& args, std::uint32_t clientPid) {
  switch (state.BeginOwnedSession(clientPid)) {
    case SessionBegin::kPreviousSessionLeft:
      return BuildErrorReply(kStartFailedCode, kPreviousRoutesMessage);
    case SessionBegin::kNoPhysicalInterface:
      return BuildErrorReply(kLocalNetworkFailedCode, state.Network().LastError());
    case SessionBegin::kClientNotSupervised:
      return BuildErrorReply(kStartFailedCode, kCannotSuperviseMessage);
    case SessionBegin::kOwned:
      break;
  }
  const std::string config = StringArgument(args, "config", "");
  const std::string configData = StringArgument(args, "config_data", config);
  const std::string filterMode = StringArgument(args, "apps_filter_mode", kDefaultFilterMode);
  const std::vector<std::string> selectedApps = StringListArgument(args, "selected_apps");
  SessionEngine& engine = state.Engine();
  if (engine.Start(configData, filterMode, selectedApps)) return BuildOkReply(true);
  const std::string error = engine.LastError();
  state.StopVpnSession();
  return BuildErrorReply(kStartFailedCode, error);
}

nlohmann::json SetAppRules(ServiceState& state, const nlohmann::json& args) {
  const std::vector<std::string> selectedApps = StringListArgument(args, "selected_apps");
  const std::string filterMode = StringArgument(args, "apps_filter_mode", kDefaultFilterMode);
  SessionEngine& engine = state.Engine();
  if (engine.ApplyAppRules(filterMode, selectedApps)) return BuildOkReply(true);
  const std::string error = engine.LastError();
  state.StopVpnSession();
  return BuildErrorReply(kSetRulesFailedCode, error);
}

nlohmann::json RunHelper(ServiceState& state, const nlohmann::json& args) {
  const std::string action = StringArgument(args, "action", kDefaultHelperAction);
  SessionNetwork& network = state.Network();
  bool ok = false;
  int exitCode = 0;
  std::string message;
  if (action == "stop") {
    ok = state.RemoveRoutes();
  } else if (action == "start") {
    if (!state.Engine().IsRunning()) {
      exitCode = kHelperEngineNotRunning;
      message = kEngineNotRunningMessage;
    } else {
      ok = state.ApplyRoutes();
    }
  } else if (action == "status") {
    ok = network.AdapterPresent();
  } else {
    exitCode = kHelperInvalidAction;
    message = kInvalidActionMessage;
  }
  if (!ok && exitCode == 0) exitCode = kHelperFailure;
  if (message.empty()) message = ok ? std::string(kNetworkDoneMessage) : network.LastError();
  return BuildOkReply(
      {{"exitCode", exitCode}, {"message", message}, {"ok", ok}, {"timedOut", false}});
}

}  // namespace

nlohmann::json DispatchPipeRequest(ServiceState& state, const nlohmann::json& request,
                                   std::uint32_t clientPid) {
  const std::string method = request.at("method").get<std::string>();
  // Bound, never copied: copying a value recurses once per level of its nesting.
  const nlohmann::json noArgs = nlohmann::json::object();
  const nlohmann::json& args = request.contains("args") ? request.at("args") : noArgs;
  SessionEngine& engine = state.Engine();
  SessionNetwork& network = state.Network();

  if (method == "isRunning" || method == "status") return BuildOkReply(engine.IsRunning());
  if (method == "getLastNativeResponse") return BuildOkReply(engine.StatusText());
  if (method == "getXrayLastError") return BuildOkReply(engine.LastError());
  if (method == "getXrayVersion") return BuildOkReply(kXrayVersionText);
  if (method == "tunnelState") {
    return BuildOkReply({{"persistent", true},
                         {"present", network.AdapterPresent()},
                         {"serviceVersion", kTunnelServiceVersion},
                         {"up", network.AdapterUp()}});
  }
  if (method == "trafficStats") {
    const auto [received, sent] = network.TrafficSinceBaseline();
    return BuildOkReply({{"download_bytes", received}, {"upload_bytes", sent}});
  }

  if (state.OwnedByAnother(clientPid)) return BuildErrorReply(kVpnInUseCode, kVpnInUseMessage);

  if (method == "logConnectionProbe") return LogConnectionProbe(args);
  if (method == "stop") {
    return state.StopVpnSession() ? BuildOkReply(true)
                                  : BuildErrorReply(kStopFailedCode, kStopFailedMessage);
  }
  if (method == "start") return Start(state, args, clientPid);
  if (method == "setAppRules") return SetAppRules(state, args);
  if (method == "runHelper") return RunHelper(state, args);
  return BuildErrorReply(kMethodUnavailableCode, kMethodUnavailableMessage);
}

}  // namespace tovi::service
