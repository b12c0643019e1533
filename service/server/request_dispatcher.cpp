/*
 * Turns one parsed pipe request into a reply by comparing its method name with the known ones.
 * Status queries are answered first, for whichever client asks; after them comes the ownership
 * check, which the methods that log, start, stop or change the session must pass. Those work
 * through ServiceState, which ties the engine, the network and the owning client together.
 * Expected failures come back as error replies, while malformed JSON types raise and are left to
 * the caller. RequestDispatcher wraps this so that the held client process is dropped after each
 * request.
 */
#include "request_dispatcher.h"

#include <string>
#include <string_view>
#include <vector>

#include "tovi/common/native_log.h"
#include "tovi/common/service_protocol.h"

namespace tovi::service {

namespace {

// Counted in bytes, not characters, and inclusive: 512 bytes pass, 513 are refused.
constexpr std::size_t kProbeMessageLimit = 512;
constexpr std::string_view kDefaultFilterMode = "allow";
constexpr std::string_view kXrayVersionText = "Bundled Xray (Windows service)";

constexpr std::string_view kVpnInUseMessage = "The VPN is already controlled by another app window";
constexpr std::string_view kProbeTooLongMessage = "Probe summary is too long";
constexpr std::string_view kStopFailedMessage = "Windows VPN cleanup failed";
constexpr std::string_view kPreviousRoutesMessage = "Previous Windows routes could not be removed";
constexpr std::string_view kCannotSuperviseMessage = "Cannot supervise VPN app lifetime";
constexpr std::string_view kMethodUnavailableMessage = "Unsupported Windows VPN operation";

// Exit codes carried inside the helper's reply; 0 stands for success there.
constexpr int kHelperFailure = 1;
constexpr int kHelperEngineNotRunning = 3;
constexpr int kHelperInvalidAction = -2;
constexpr std::string_view kEngineNotRunningMessage = "VPN engine is not running";
constexpr std::string_view kInvalidActionMessage = "Invalid route operation";
constexpr std::string_view kNetworkDoneMessage = "Windows network operation completed";

// A present key must hold the expected type: value() raises the library's type error.
std::string StringArgument(const nlohmann::json& args, const char* key, std::string_view fallback) {
  // The fallback serves an absent key only: a key holding null is present and raises. Arguments
  // that are not a JSON object raise too.
  return args.value(key, std::string(fallback));
}

std::vector<std::string> StringListArgument(const nlohmann::json& args, const char* key) {
  return args.value(key, std::vector<std::string>{});
}

nlohmann::json LogConnectionProbe(const nlohmann::json& args) {
  std::string text = StringArgument(args, kArgMessage, "");
  if (text.size() > kProbeMessageLimit) {
    return BuildErrorReply(kInvalidArgumentCode, kProbeTooLongMessage);
  }
  // Keeps the client's text on one log line, so it cannot pass for further entries; "a\r\nb" is
  // logged with two spaces between the letters.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  WriteNativeLog(text);
  return BuildOkReply(true);
}

nlohmann::json Start(ServiceState& state, const nlohmann::json& args, std::uint32_t clientPid) {
  // Ownership is taken before the arguments are read. A wrongly typed argument therefore raises
  // with the session already begun, and the caller's failure handling has to end it.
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
  const std::string config = StringArgument(args, kArgConfig, "");
  // The config data key wins over the plain config key; with neither present the engine is handed
  // an empty string.
  const std::string configData = StringArgument(args, kArgConfigData, config);
  const std::string filterMode = StringArgument(args, kArgAppsFilterMode, kDefaultFilterMode);
  const std::vector<std::string> selectedApps = StringListArgument(args, kArgSelectedApps);
  SessionEngine& engine = state.Engine();
  if (engine.Start(configData, filterMode, selectedApps)) return BuildOkReply(true);
  // Copied before the stop, so the reply names the failed start whatever the cleanup does to the
  // engine's last error.
  const std::string error = engine.LastError();
  state.StopVpnSession();
  return BuildErrorReply(kStartFailedCode, error);
}

nlohmann::json SetAppRules(ServiceState& state, const nlohmann::json& args) {
  const std::vector<std::string> selectedApps = StringListArgument(args, kArgSelectedApps);
  const std::string filterMode = StringArgument(args, kArgAppsFilterMode, kDefaultFilterMode);
  SessionEngine& engine = state.Engine();
  if (engine.ApplyAppRules(filterMode, selectedApps)) return BuildOkReply(true);
  const std::string error = engine.LastError();
  // A failed rule change ends the whole session instead of leaving it running with rules the
  // client did not ask for.
  state.StopVpnSession();
  return BuildErrorReply(kSetRulesFailedCode, error);
}

// The outcome travels in the fields of an OK reply, even when the operation failed. A start while
// the engine is not running gives exit code 3, its own message and a false ok flag.
nlohmann::json RunHelper(ServiceState& state, const nlohmann::json& args) {
  const std::string action = StringArgument(args, kArgAction, kHelperActionStart);
  SessionNetwork& network = state.Network();
  bool ok = false;
  int exitCode = 0;
  std::string message;
  if (action == kHelperActionStop) {
    ok = state.RemoveRoutes();
  } else if (action == kHelperActionStart) {
    if (!state.Engine().IsRunning()) {
      exitCode = kHelperEngineNotRunning;
      message = kEngineNotRunningMessage;
    } else {
      ok = state.ApplyRoutes();
    }
  } else if (action == kHelperActionStatus) {
    ok = network.AdapterPresent();
  } else {
    exitCode = kHelperInvalidAction;
    message = kInvalidActionMessage;
  }
  // Failures that set no code of their own, such as routes that could not be applied, become 1;
  // the specific codes 3 and -2 stay.
  if (!ok && exitCode == 0) exitCode = kHelperFailure;
  if (message.empty()) message = ok ? std::string(kNetworkDoneMessage) : network.LastError();
  return BuildOkReply({{kHelperExitCodeKey, exitCode},
                       {kHelperMessageKey, message},
                       {kHelperOkKey, ok},
                       {kHelperTimedOutKey, false}});
}

}  // namespace

nlohmann::json DispatchPipeRequest(ServiceState& state, const nlohmann::json& request,
                                   std::uint32_t clientPid) {
  // Raises when the method is missing or is not a string.
  const std::string method = request.at(kRequestMethodKey).get<std::string>();
  SessionEngine& engine = state.Engine();
  SessionNetwork& network = state.Network();

  if (method == kMethodIsRunning || method == kMethodStatus)
    return BuildOkReply(engine.IsRunning());
  if (method == kMethodGetLastNativeResponse) return BuildOkReply(engine.StatusText());
  if (method == kMethodGetXrayLastError) return BuildOkReply(engine.LastError());
  if (method == kMethodGetXrayVersion) return BuildOkReply(kXrayVersionText);
  if (method == kMethodTunnelState) {
    return BuildOkReply({{kTunnelPersistentKey, true},
                         {kTunnelPresentKey, network.AdapterPresent()},
                         {kTunnelServiceVersionKey, kTunnelServiceVersion},
                         {kTunnelUpKey, network.AdapterUp()}});
  }
  if (method == kMethodTrafficStats) {
    const auto [received, sent] = network.TrafficSinceBaseline();
    return BuildOkReply({{kDownloadBytesKey, received}, {kUploadBytesKey, sent}});
  }

  // Must stay ahead of the methods below, which change the session or write to the log. An unknown
  // method from a client that is not the owner gets this reply too, not the unsupported one.
  if (state.OwnedByAnother(clientPid)) return BuildErrorReply(kVpnInUseCode, kVpnInUseMessage);

  // Looked up for the methods that take arguments only. Bound, never copied: copying a value
  // recurses once per level of its nesting.
  const nlohmann::json noArgs = nlohmann::json::object();
  // Both arms are const lvalues, so the conditional yields a reference; a temporary in place of
  // noArgs would make it copy the request's arguments.
  const nlohmann::json& args =
      request.contains(kRequestArgsKey) ? request.at(kRequestArgsKey) : noArgs;

  if (method == kMethodLogConnectionProbe) return LogConnectionProbe(args);
  if (method == kMethodStop) {
    return state.StopVpnSession() ? BuildOkReply(true)
                                  : BuildErrorReply(kStopFailedCode, kStopFailedMessage);
  }
  if (method == kMethodStart) return Start(state, args, clientPid);
  if (method == kMethodSetAppRules) return SetAppRules(state, args);
  if (method == kMethodRunHelper) return RunHelper(state, args);
  return BuildErrorReply(kMethodUnavailableCode, kMethodUnavailableMessage);
}

nlohmann::json RequestDispatcher::Dispatch(const nlohmann::json& request, std::uint32_t clientPid) {
  // The held client is this request's only, whichever way it ends.
  struct DropHeld {
    ServiceState& state;
    // Runs after the reply has been built and also when the dispatch raises, so a process held for
    // this request cannot become the owner in a later one.
    ~DropHeld() { state.DropHeldClient(); }
  } drop{state_};
  return DispatchPipeRequest(state_, request, clientPid);
}

}  // namespace tovi::service
