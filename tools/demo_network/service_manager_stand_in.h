// The service manager of the demo: a private D-Bus daemon, given to the demo's programs as their
// system bus, on which this object answers as systemd does for the one unit "zuroririzad.service"
// (LoadUnit, StartUnit, LoadState, ActiveState). A StartUnit runs the start callback on a thread
// of its own, so the bus goes on answering while the service comes up. Without systemd1 on it,
// the service finds no systemd-resolved there either and leaves the machine's resolver alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "private_bus.h"

struct sd_bus;

namespace tovi::demo {

enum class UnitState { inactive, activating, active };

class ServiceManagerStandIn {
 public:
  // `start` brings the service up and answers whether it runs; `running` tells whether it still
  // does. Both are called on the stand-in's threads.
  ServiceManagerStandIn(const std::filesystem::path& folder, std::function<bool()> start,
                        std::function<bool()> running);
  ~ServiceManagerStandIn();
  ServiceManagerStandIn(const ServiceManagerStandIn&) = delete;
  ServiceManagerStandIn& operator=(const ServiceManagerStandIn&) = delete;

  bool Ok() const { return bus_ != nullptr; }
  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return daemon_.Address(); }
  // Starts the unit as StartUnit does and waits for the start's end; true when it runs.
  bool StartUnit();
  UnitState State();
  // How many starts the host asked for over the bus.
  int BusStarts() const { return busStarts_; }

  // The bus's handlers.
  void BeginStart(bool fromBus);

 private:
  void Serve();

  std::function<bool()> start_;
  std::function<bool()> running_;
  PrivateBus daemon_;
  sd_bus* bus_ = nullptr;
  std::mutex mutex_;
  bool starting_ = false;
  std::thread starter_;
  std::thread serving_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busStarts_{0};
};

}  // namespace tovi::demo
