// The service's only way in: one request per connection on the service pipe, from the host
// program in the service's own folder, answered with one reply. The loop also drives the owner
// watch and the idle stop between connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tovi/common/service_pipe.h"
#include "tovi/os/event.h"
#include "tovi/os/file_system.h"
#include "tovi/os/pipe_listener.h"

namespace tovi::service {

// Protected access list: full access for LocalSystem and Administrators, read and write for
// interactive users.
inline constexpr std::u16string_view kPipeSecurityDescriptor =
    u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
inline constexpr std::chrono::milliseconds kPipeReadTimeout{3000};
inline constexpr std::chrono::milliseconds kPipeWriteTimeout{3000};
inline constexpr std::chrono::milliseconds kOwnedConnectWaitStep{250};
inline constexpr std::chrono::milliseconds kIdleConnectWaitStep{1000};
#ifdef _WIN32
inline constexpr std::string_view kTrustedClientFileName = "tovi_vpn.exe";
#else
inline constexpr std::string_view kTrustedClientFileName = "tovi_vpn";
#endif

// What the loop drives: the VPN session of the service.
class PipeSession {
 public:
  virtual ~PipeSession() = default;
  // The owner watch, then the idle check; true when the service went idle (stop pending was
  // reported and the stop event set).
  virtual bool WatchOwnerAndCheckIdle() = 0;
  virtual bool OwnerRecorded() const = 0;
  // After a request of this client failed: the owner's own failure, or any while nobody owns
  // the VPN, stops the session; another client's leaves the owner's session alone.
  virtual void StopSessionAfterFailure(std::uint32_t clientPid) = 0;
  // The process the client check held, from the connection on, for the request dispatched
  // next: a session that request starts is owned by this very process, not by whatever its id
  // names by then. Dropped after that dispatch.
  virtual void HoldClient(std::uint32_t /*clientPid*/, os::PeerProcess /*process*/) {}
  // After the dispatch, the held process back unless a session took it over as its owner: the
  // loop closes it once the reply has gone, not on the reply's way.
  virtual os::PeerProcess ReleaseHeldClient() { return {}; }
  // May raise; the loop then answers "NATIVE_FAILURE" after StopSessionAfterFailure.
  virtual nlohmann::json Dispatch(const nlohmann::json& request, std::uint32_t clientPid) = 0;
};

struct PipeServerOptions {
  os::PipeName name{kServicePipeName};
  os::FileSystem* fileSystem = &os::SystemFileSystem();
};

// Returns when the stop event is set or the service went idle. Raises "Cannot secure VPN
// service pipe", or "Cannot create VPN service pipe. Error=<code>" when the first instance
// cannot be created; a later instance that cannot be (another process took the name between
// two connections) is logged and tried again after a bounded pause until the name is free.
void RunPipeServer(PipeSession& session, const os::Event& stop,
                   const PipeServerOptions& options = {});

// The client must be the host program in the service's own folder, and (where the pipe tells)
// the sender of its request the very process that connected; its process id is handed out
// also when the answer is false. Linux checks each client once more when it connects, and
// answers one that fails at once; a client that passed that check with this request already
// sent is not checked a second time (the check would find the same).
bool IsTrustedPipeClient(const os::PipeListener& pipe, std::uint32_t& pid,
                         os::FileSystem& fileSystem = os::SystemFileSystem());

}  // namespace tovi::service
