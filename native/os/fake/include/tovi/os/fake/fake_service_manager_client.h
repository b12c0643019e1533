// A service manager for tests: one service whose state a test scripts (or a function decides),
// with injectable errors at every step; records opens, queries and starts. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/os/service_manager_client.h"

namespace tovi::os::fake {

class FakeServiceManagerClient final : public ServiceManagerClient {
 public:
  // Scripting (set before use).
  WinError openError = kErrorSuccess;  // kErrorServiceDoesNotExist: not installed
  WinError queryError = kErrorSuccess;
  WinError startError = kErrorSuccess;
  // The state each query reports; null means `state`.
  std::function<ServiceRunState(int query)> stateAt;
  ServiceRunState state = ServiceRunState::kStopped;
  // Runs at each successful start (for instance to bring up a pipe).
  std::function<void()> onStart;

  struct OpenRecord {
    std::string name;
    bool forStart;
  };
  std::vector<OpenRecord> Opens() const;
  int Queries() const;
  int Starts() const;

  WinError Open(std::string_view name, bool forStart,
                std::unique_ptr<ServiceControl>& out) override;

 private:
  class Control;

  mutable std::mutex mutex_;
  std::vector<OpenRecord> opens_;
  int queries_ = 0;
  int starts_ = 0;
};

}  // namespace tovi::os::fake
