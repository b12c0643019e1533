/*
 * Looks up a service in systemd over the system bus, reads its state and starts it.
 * SystemdClient::Open connects, has systemd load the unit and moves the connection into a
 * SystemdUnit, which makes its later calls over that same connection. BusError and the deleters
 * release what sd-bus hands out on every return path.
 */
#include "tovi/os/service_manager_client.h"

#include <systemd/sd-bus.h>

#include <string>

#include "errno_map.h"

namespace tovi::os {

namespace {

constexpr char kSystemdBusName[] = "org.freedesktop.systemd1";
constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";

struct BusDeleter {
  // Sends what is still queued before the connection closes.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct FreeDeleter {
  // sd-bus allocates property strings with malloc, so they need free rather than delete.
  void operator()(char* text) const { ::free(text); }
};
using UniqueBus = std::unique_ptr<sd_bus, BusDeleter>;
using UniqueMessage = std::unique_ptr<sd_bus_message, MessageDeleter>;
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// Owner of a D-Bus error record.
class BusError {
 public:
  BusError() = default;
  // A copy would hold the same strings, and both destructors would free them.
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* Get() { return &error_; }

  // No systemd on the bus, or no such unit: the service is not installed.
  WinError ToWinError(int result) {
    // The D-Bus error name is tried first because it is more exact than the errno. When the call
    // failed without a named error, both checks are false and the negative result decides.
    if (sd_bus_error_has_names(&error_, "org.freedesktop.DBus.Error.ServiceUnknown",
                               "org.freedesktop.DBus.Error.NameHasNoOwner",
                               "org.freedesktop.systemd1.NoSuchUnit")) {
      return kErrorServiceDoesNotExist;
    }
    if (sd_bus_error_has_names(&error_, "org.freedesktop.DBus.Error.AccessDenied",
                               "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
      return kErrorAccessDenied;
    }
    return linux_layer::WinErrorFromErrno(-result);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

class SystemdUnit final : public ServiceControl {
 public:
  SystemdUnit(UniqueBus bus, std::string unit, std::string path)
      : bus_(std::move(bus)), unit_(std::move(unit)), path_(std::move(path)) {}

  WinError QueryState(ServiceRunState& out) override {
    std::string state;
    if (const WinError error = ReadProperty("ActiveState", state)) return error;
    // A unit that is reloading keeps running meanwhile, so it is not reported as pending.
    if (state == "active" || state == "reloading" || state == "refreshing") {
      out = ServiceRunState::kRunning;
    } else if (state == "activating") {
      out = ServiceRunState::kStartPending;
    } else if (state == "deactivating") {
      out = ServiceRunState::kStopPending;
    } else {
      out = ServiceRunState::kStopped;  // inactive, failed, maintenance
    }
    return kErrorSuccess;
  }

  WinError Start() override {
    ServiceRunState state{};
    if (const WinError error = QueryState(state)) return error;
    // StartUnit also succeeds for a unit that is already active, so this case has to be found
    // beforehand.
    if (state == ServiceRunState::kRunning) return kErrorServiceAlreadyRunning;
    BusError error;
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_call_method(bus_.get(), kSystemdBusName, kSystemdPath, kManagerInterface,
                           "StartUnit", error.Get(), &reply, "ss", unit_.c_str(), "replace");
    // Takes over the reply before the result is judged, so that it is released either way; after a
    // failed call it is null and nothing is released.
    UniqueMessage owned(reply);
    // Success means that the start job is queued. The caller follows the actual start through
    // QueryState.
    return result < 0 ? error.ToWinError(result) : kErrorSuccess;
  }

  WinError ReadProperty(const char* name, std::string& out) {
    BusError error;
    char* text = nullptr;
    const int result = sd_bus_get_property_string(bus_.get(), kSystemdBusName, path_.c_str(),
                                                  kUnitInterface, name, error.Get(), &text);
    // Owned before the early return, so the string is freed whatever the result.
    UniqueText owned(text);
    if (result < 0) return error.ToWinError(result);
    out = text ? text : "";
    return kErrorSuccess;
  }

 private:
  UniqueBus bus_;
  // The name serves as the argument of StartUnit, while the object path below addresses the
  // property reads.
  std::string unit_;
  std::string path_;
};

class SystemdClient final : public ServiceManagerClient {
 public:
  WinError Open(std::string_view name, bool, std::unique_ptr<ServiceControl>& out) override {
    sd_bus* raw = nullptr;
    // No system bus: no service manager that could run the service.
    if (sd_bus_open_system(&raw) < 0) return kErrorServiceDoesNotExist;
    UniqueBus bus(raw);
    std::string unit = std::string(name) + ".service";

    BusError error;
    sd_bus_message* reply = nullptr;
    // LoadUnit reads the unit from disk if it is not in memory, so a stopped service is found too.
    int result = sd_bus_call_method(bus.get(), kSystemdBusName, kSystemdPath, kManagerInterface,
                                    "LoadUnit", error.Get(), &reply, "s", unit.c_str());
    UniqueMessage owned(reply);
    if (result < 0) return error.ToWinError(result);
    // The path points into the reply and is valid only while `owned` lives; SystemdUnit keeps its
    // own copy.
    const char* path = nullptr;
    result = sd_bus_message_read(reply, "o", &path);
    if (result < 0) return linux_layer::WinErrorFromErrno(-result);

    // The connection moves into the control, so `bus` is empty from here on and an early return
    // below closes it through the control.
    auto control = std::make_unique<SystemdUnit>(std::move(bus), unit, path);
    std::string loaded;
    if (const WinError failed = control->ReadProperty("LoadState", loaded)) return failed;
    // LoadUnit also answers with an object for a unit that has no file, so only LoadState tells
    // whether the service is installed.
    if (loaded == "not-found") return kErrorServiceDoesNotExist;
    // The caller's pointer is set only here, after each check has passed.
    out = std::move(control);
    return kErrorSuccess;
  }
};

}  // namespace

ServiceManagerClient& SystemServiceManagerClient() {
  // The client can be shared because it has no state; each Open makes a connection of its own.
  static SystemdClient client;
  return client;
}

}  // namespace tovi::os
