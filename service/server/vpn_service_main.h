// The life of the service under the service manager: start-up order and status reports, the
// control handler, and the teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pipe_server.h"
#include "service_state.h"
#include "session_engine.h"
#include "session_network.h"
#include "tovi/os/file_system.h"
#include "tovi/os/service_host.h"

namespace tovi::service {

// How the service makes its network manager and engine supervisor.
struct ServiceComponents {
  std::function<std::unique_ptr<SessionNetwork>()> makeNetwork;
  std::function<std::unique_ptr<SessionEngine>()> makeEngine;
};

struct ServiceMainOptions {
  os::ServiceHost* host = &os::SystemServiceHost();
  os::FileSystem* fileSystem = &os::SystemFileSystem();
  PipeServerOptions pipe;
};

// Returns the exit code reported with the stopped state (or nothing is reported when the
// control handler cannot be registered; the result is then that error).
std::uint32_t VpnServiceMain(ServiceState& state, const ServiceComponents& components,
                             const ServiceMainOptions& options = {});

// Stop and shutdown report stop pending and set the stop event; every control answers 0.
std::uint32_t VpnServiceControlHandler(ServiceState& state, std::uint32_t control);

}  // namespace tovi::service
