// One pipe test client process that the test drives request by request, so that the same
// process stays the owner of the VPN between steps, and can be killed like a crashed host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tovi::service::testing {

class ClientProcess {
 public:
  ClientProcess(const std::filesystem::path& client, const std::string& pipeName);
  // Ends the client by closing its input; kills it when it does not end.
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Id() const { return pid_; }
  // Sends one request on a connection of its own; the reply, or "" when none came in time.
  std::string Ask(const std::string& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGKILL, as when the host crashes; waits until it is gone.
  void Kill();

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  std::string pending_;
};

}  // namespace tovi::service::testing
