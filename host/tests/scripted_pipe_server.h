// A one-connection-at-a-time stand-in for the service's pipe: reads one message, waits as told,
// writes the scripted reply (or closes without one), for as many connections as the test makes.
// A Unix SOCK_SEQPACKET socket on Linux, a message-mode named pipe on Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi::host::testing {

class ScriptedPipeServer {
 public:
  struct Script {
    std::string reply;
    std::chrono::milliseconds delay{0};
    bool closeWithoutReply = false;
  };

  explicit ScriptedPipeServer(Script script);
  ScriptedPipeServer(const ScriptedPipeServer&) = delete;
  ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;
  ~ScriptedPipeServer();

  const std::filesystem::path& Name() const { return name_; }
  // The requests that came, in order; a client that hung up without one adds nothing.
  std::vector<std::string> Received() const;
  // A fresh name nobody listens at.
  static std::filesystem::path UnusedName();

 private:
  void Serve();

  Script script_;
  std::filesystem::path name_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
#ifdef _WIN32
  void* stopEvent_ = nullptr;
#else
  int listener_ = -1;
#endif
  std::thread thread_;
};

}  // namespace tovi::host::testing
