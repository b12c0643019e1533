#include "tovi/host/service_pipe_client.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/service_pipe.h"
#include "tovi/common/service_protocol.h"

namespace tovi::host {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStartConnectDeadline = 40000ms;
constexpr auto kConnectDeadline = 3000ms;
constexpr auto kBusyPipeWait = 50ms;
constexpr auto kConnectPause = 20ms;
constexpr auto kStopPendingRetry = 200ms;
constexpr auto kMaxWriteTimeout = 3000ms;

constexpr char kMessageLimitText[] = "Windows VPN config exceeds service message limit";
constexpr char kPipeFailurePrefix[] = "zuroririzad pipe operation failed. Error=";
constexpr char kUnavailablePrefix[] = "zuroririzad service is unavailable. Windows error=";
constexpr char kUnavailableSuffix[] = ". Repair the Windows app installation if this persists.";
constexpr char kNotInstalledText[] =
    "zuroririzad service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once; it starts automatically on Connect.";
constexpr char kStoppedHelperText[] = "zuroririzad service is stopped";
constexpr char kOfflineXrayVersion[] = "Bundled Xray (keloconnect on-demand service)";

#ifdef _WIN32
constexpr char kServiceProgramFileName[] = "tovi_vpn_service.exe";
#else
constexpr char kServiceProgramFileName[] = "tovi_vpn_service";
#endif

constexpr char kStageQuery[] = "query-service";
constexpr char kStageStart[] = "start-service";
constexpr char kStageConnect[] = "connect-pipe";

std::string MethodOf(const json& request) {
  return request.value(kRequestMethodKey, std::string());
}

// One request on an open pipe: the request out, the reply in, the pipe closed.
// Each transfer is bounded by its time-out; the host never cancels one.
json RunTransaction(std::unique_ptr<os::PipeConnection> pipe, const std::string& text,
                    std::chrono::milliseconds readTimeout) {
  // Message read mode is what the service creates its pipe with; a refusal here shows up as a
  // failed read below.
  pipe->SetMessageReadMode();
  os::WinError error = pipe->Write(text, std::min(readTimeout, kMaxWriteTimeout));
  std::vector<char> buffer(kPipeMessageLimit, '\0');
  std::size_t read = 0;
  if (error == os::kErrorSuccess) error = pipe->Read(buffer, read, readTimeout);
  pipe.reset();
  if (error == os::kErrorSuccess && read > 0) {
    return json::parse(buffer.begin(), buffer.begin() + read);
  }
  // A failed transfer, or an empty reply (error 0).
  return BuildPipeFailureReply(error);
}

}  // namespace

std::filesystem::path ServicePipeSystem::DefaultPipeName() {
  return std::filesystem::path(kServicePipeName);
}

std::filesystem::path ServicePipeSystem::DefaultServiceProgram() {
  return ExecutableDirectory() / kServiceProgramFileName;
}

bool IsStartRequest(const json& request) {
  return MethodOf(request) == kMethodStart;
}

os::WinError QueryVpnServiceState(os::ServiceManagerClient& services, os::ServiceRunState& out) {
  std::unique_ptr<os::ServiceControl> service;
  if (const os::WinError error = services.Open(kServiceName, false, service)) return error;
  return service->QueryState(out);
}

ServiceStartResult StartVpnService(os::ServiceManagerClient& services) {
  std::unique_ptr<os::ServiceControl> service;
  if (const os::WinError error = services.Open(kServiceName, true, service)) return {error};
  os::ServiceRunState state{};
  if (const os::WinError error = service->QueryState(state)) return {error};
  if (state == os::ServiceRunState::kStopPending) return {os::kErrorSuccess, true};
  if (state != os::ServiceRunState::kStopped) return {};
  const os::WinError error = service->Start();
  if (error == os::kErrorServiceAlreadyRunning) return {};
  return {error};
}

json BuildOfflineServiceReply(const json& request) {
  const std::string method = MethodOf(request);
  if (method == kMethodStatus || method == kMethodIsRunning) return BuildOkReply(false);
  if (method == kMethodStop || method == kMethodLogConnectionProbe) return BuildOkReply(true);
  if (method == kMethodTrafficStats) {
    return BuildOkReply(json{{kDownloadBytesKey, 0}, {kUploadBytesKey, 0}});
  }
  if (method == kMethodTunnelState) {
    return BuildOkReply(json{{kTunnelPresentKey, false},
                             {kTunnelUpKey, false},
                             {kTunnelPersistentKey, true},
                             {kTunnelServiceVersionKey, kTunnelServiceVersion}});
  }
  if (method == kMethodGetLastNativeResponse || method == kMethodGetXrayLastError) {
    return BuildOkReply("");
  }
  if (method == kMethodGetXrayVersion) return BuildOkReply(kOfflineXrayVersion);
  if (method == kMethodRunHelper) {
    const json args = request.value(kRequestArgsKey, json::object());
    const std::string action = args.value(kArgAction, std::string(kHelperActionStart));
    if (action == kHelperActionStop || action == kHelperActionStatus) {
      const bool stop = action == kHelperActionStop;
      return BuildOkReply(json{{kHelperOkKey, stop},
                               {kHelperExitCodeKey, stop ? 0 : 1},
                               {kHelperTimedOutKey, false},
                               {kHelperMessageKey, kStoppedHelperText}});
    }
  }
  return BuildErrorReply(kServiceUnavailableCode, kNotInstalledText);
}

json BuildServiceUnavailableReply(os::WinError error, std::string_view stage) {
  return BuildErrorReply(kServiceUnavailableCode, kUnavailablePrefix + std::to_string(error) +
                                                      " stage=" + std::string(stage) +
                                                      kUnavailableSuffix);
}

json BuildPipeFailureReply(os::WinError error) {
  return BuildErrorReply(error == os::kErrorTimeout ? kTimeoutCode : kServiceUnavailableCode,
                         kPipeFailurePrefix + std::to_string(error));
}

json SendServiceRequest(const json& request, std::chrono::milliseconds readTimeout,
                        const ServicePipeSystem& system) {
  const bool start = IsStartRequest(request);
  // A stop that finds the service stopped starts it as well: a service that was killed left its
  // routes, tunnel DNS and runtime files behind, and its start-up removes them before the stop
  // is answered, so no disconnect shown as done leaves the machine offline.
  const bool stop = MethodOf(request) == kMethodStop;
  const bool startsService = start || stop;
  const std::string text = DumpCompactJson(request);
  if (text.size() > kPipeMessageLimit) throw std::length_error(kMessageLimitText);

  os::Clock& clock = system.clock;
  const auto deadline = clock.Now() + (startsService ? kStartConnectDeadline : kConnectDeadline);
  // The service is asked to start at most once per request.
  auto nextStartAttempt = os::Clock::TimePoint::min();
  bool installed = false;
  for (;;) {
    std::unique_ptr<os::PipeConnection> pipe;
    const os::WinError error = system.pipes.Open(system.pipeName, pipe);
    if (error == os::kErrorSuccess) {
      // Any local process may have created the pipe name while the service was stopped: nothing,
      // a "start" configuration least of all, is written to a server that is not the service
      // program beside the host. Refused at once (an impostor would not go away meanwhile), as a
      // connection refused with the check's error (5 for another program).
      if (const os::WinError refused = pipe->CheckServerProgram(system.serviceProgram)) {
        return BuildServiceUnavailableReply(refused, kStageConnect);
      }
      return RunTransaction(std::move(pipe), text, readTimeout);
    }

    if (error == os::kErrorPipeBusy) {
      system.pipes.WaitForInstance(system.pipeName, kBusyPipeWait);
    } else if (error == os::kErrorFileNotFound && !startsService) {
      os::ServiceRunState state{};
      const os::WinError queried = QueryVpnServiceState(system.services, state);
      if (queried == os::kErrorServiceDoesNotExist) return BuildOfflineServiceReply(request);
      if (queried != os::kErrorSuccess) return BuildServiceUnavailableReply(queried, kStageQuery);
      if (state == os::ServiceRunState::kStopped) return BuildOfflineServiceReply(request);
      clock.Sleep(kConnectPause);
    } else if (error == os::kErrorFileNotFound) {
      if (stop && !installed) {
        // Nothing to clean up where there is no service.
        os::ServiceRunState state{};
        const os::WinError queried = QueryVpnServiceState(system.services, state);
        if (queried == os::kErrorServiceDoesNotExist) return BuildOfflineServiceReply(request);
        if (queried != os::kErrorSuccess) return BuildServiceUnavailableReply(queried, kStageQuery);
        installed = true;
      }
      if (clock.Now() >= nextStartAttempt) {
        const ServiceStartResult started = StartVpnService(system.services);
        if (started.error != os::kErrorSuccess) {
          return BuildServiceUnavailableReply(started.error, kStageStart);
        }
        nextStartAttempt = started.stopPending ? clock.Now() + kStopPendingRetry : deadline;
      }
      clock.Sleep(kConnectPause);
    } else {
      return BuildServiceUnavailableReply(error, kStageConnect);
    }
    if (clock.Now() >= deadline) return BuildServiceUnavailableReply(error, kStageConnect);
  }
}

}  // namespace tovi::host
