// The host's side of the service pipe: one blocking transaction per request, starting the
// service when a "start" finds it stopped and answering locally when anything else finds it not
// installed or stopped. Runs on the bridge's worker thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tovi/os/clock.h"
#include "tovi/os/pipe_client.h"
#include "tovi/os/service_manager_client.h"

namespace tovi::host {

// What the transaction reaches the machine through; tests swap in fakes.
struct ServicePipeSystem {
  os::PipeClient& pipes = os::SystemPipeClient();
  os::ServiceManagerClient& services = os::SystemServiceManagerClient();
  os::Clock& clock = os::SystemClock();
  std::filesystem::path pipeName = DefaultPipeName();
  // The program the pipe's server must run before anything is written to it.
  std::filesystem::path serviceProgram = DefaultServiceProgram();

  static std::filesystem::path DefaultPipeName();
  // The service program in the host's own folder.
  static std::filesystem::path DefaultServiceProgram();
};

// The reply object (the service's or one made here). Raises "Windows VPN config exceeds service
// message limit", the JSON library's error for a request holding text that is not valid UTF-8,
// and its parse error for a reply that is not JSON.
nlohmann::json SendServiceRequest(const nlohmann::json& request,
                                  std::chrono::milliseconds readTimeout,
                                  const ServicePipeSystem& system = {});

bool IsStartRequest(const nlohmann::json& request);

os::WinError QueryVpnServiceState(os::ServiceManagerClient& services, os::ServiceRunState& out);

struct ServiceStartResult {
  os::WinError error = os::kErrorSuccess;
  // The service is still stopping: nothing was started, try again later.
  bool stopPending = false;
};
ServiceStartResult StartVpnService(os::ServiceManagerClient& services);

nlohmann::json BuildOfflineServiceReply(const nlohmann::json& request);
nlohmann::json BuildServiceUnavailableReply(os::WinError error, std::string_view stage);
nlohmann::json BuildPipeFailureReply(os::WinError error);

}  // namespace tovi::host
