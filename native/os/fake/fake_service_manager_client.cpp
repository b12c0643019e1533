/*
 * Plays a service manager with one service, whose state and errors come from public fields. Open
 * hands out Control objects that share the client's counters, so queries and starts add up across
 * them, and the client must outlive them. The mutex covers the records but not the scripting
 * fields or callbacks.
 */
#include "tovi/os/fake/fake_service_manager_client.h"

namespace tovi::os::fake {

class FakeServiceManagerClient::Control final : public ServiceControl {
 public:
  explicit Control(FakeServiceManagerClient& owner) : owner_(owner) {}

  WinError QueryState(ServiceRunState& out) override {
    int query = 0;
    {
      std::lock_guard lock(owner_.mutex_);
      // Counted before the error check, so failed queries also advance the number passed to
      // stateAt: after one failure, the next query is number 1.
      query = owner_.queries_++;
    }
    if (owner_.queryError != kErrorSuccess) return owner_.queryError;
    out = owner_.stateAt ? owner_.stateAt(query) : owner_.state;
    return kErrorSuccess;
  }

  WinError Start() override {
    if (owner_.startError != kErrorSuccess) return owner_.startError;
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.starts_;
    }
    // Runs after the start is counted and with the mutex free, so the callback can call Starts
    // without deadlocking.
    if (owner_.onStart) owner_.onStart();
    return kErrorSuccess;
  }

 private:
  FakeServiceManagerClient& owner_;
};

WinError FakeServiceManagerClient::Open(std::string_view name, bool forStart,
                                        std::unique_ptr<ServiceControl>& out) {
  {
    std::lock_guard lock(mutex_);
    opens_.push_back({std::string(name), forStart});
  }
  if (openError != kErrorSuccess) return openError;
  out = std::make_unique<Control>(*this);
  return kErrorSuccess;
}

std::vector<FakeServiceManagerClient::OpenRecord> FakeServiceManagerClient::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

int FakeServiceManagerClient::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

int FakeServiceManagerClient::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace tovi::os::fake
