/*
 * Answers on a private bus as systemd's manager and as one unit, and turns start requests into
 * runs of the start callback. One thread serves the bus and a second runs the callback, so
 * property reads are answered during a start. The two meet in starting_, which mutex_ guards. The
 * unit's state is worked out anew at each question, from starting_ and the running callback.
 */
#include "service_manager_stand_in.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>

namespace tovi::demo {

namespace {

constexpr char kSocketName[] = "system_bus_socket";
constexpr char kSystemdName[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kUnitName[] = "zuroririzad.service";
// systemd writes a character that may not stand in an object path as _ and its hex code: the dot,
// 0x2e, becomes _2e.
constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/zuroririzad_2eservice";
constexpr char kJobPath[] = "/org/freedesktop/systemd1/job/1";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
constexpr std::uint64_t kWaitMicroseconds = 50000;

ServiceManagerStandIn& Self(void* data) {
  return *static_cast<ServiceManagerStandIn*>(data);
}

int LoadUnit(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* name = nullptr;
  if (sd_bus_message_read(call, "s", &name) < 0) return -EINVAL;
  if (std::string(name) != kUnitName) {
    return sd_bus_error_set(error, kNoSuchUnit, "Unit not found.");
  }
  return sd_bus_reply_method_return(call, "o", kUnitPath);
}

int StartUnit(sd_bus_message* call, void* data, sd_bus_error* error) {
  const char* name = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(call, "ss", &name, &mode) < 0) return -EINVAL;
  if (std::string(name) != kUnitName) {
    return sd_bus_error_set(error, kNoSuchUnit, "Unit not found.");
  }
  // starting_ is set before the reply leaves, so a client that reads ActiveState after it does not
  // see the state from before the start.
  Self(data).BeginStart(true);
  return sd_bus_reply_method_return(call, "o", kJobPath);
}

int GetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* data, sd_bus_error*) {
  if (std::string(property) == "LoadState") return sd_bus_message_append(reply, "s", "loaded");
  const char* state = "inactive";
  switch (Self(data).State()) {
    case UnitState::active:
      state = "active";
      break;
    case UnitState::activating:
      state = "activating";
      break;
    case UnitState::inactive:
      break;
  }
  return sd_bus_message_append(reply, "s", state);
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", GetProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", GetProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

ServiceManagerStandIn::ServiceManagerStandIn(const std::filesystem::path& folder,
                                             std::function<bool()> start,
                                             std::function<bool()> running)
    : start_(std::move(start)), running_(std::move(running)), daemon_(folder / kSocketName) {
  if (Address().empty()) return;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  // The name is requested last: a client that finds it on the bus finds both objects already in
  // place. After a failure bus_ stays null, which is what Ok() reports.
  if (sd_bus_set_address(bus, Address().c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kManagerPath, kManagerInterface, kManagerVtable,
                               this) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kUnitPath, kUnitInterface, kUnitVtable, this) < 0 ||
      sd_bus_request_name(bus, kSystemdName, 0) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  bus_ = bus;
  serving_ = std::thread([this] { Serve(); });
}

ServiceManagerStandIn::~ServiceManagerStandIn() {
  stopping_ = true;
  // The bus thread ends first, since a late StartUnit call could still replace starter_. The
  // connection is closed only when nothing uses it, and daemon_ outlives this body as a member.
  if (serving_.joinable()) serving_.join();
  if (starter_.joinable()) starter_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void ServiceManagerStandIn::Serve() {
  while (!stopping_) {
    if (sd_bus_process(bus_, nullptr) > 0) continue;
    // The wait is bounded at 50 ms so that stopping_ is noticed on a quiet bus.
    sd_bus_wait(bus_, kWaitMicroseconds);
  }
}

void ServiceManagerStandIn::BeginStart(bool fromBus) {
  std::lock_guard lock(mutex_);
  if (fromBus) ++busStarts_;
  // A request during a start joins that start, though one from the bus has already been counted.
  if (starting_) return;
  // The earlier thread must be joined before starter_ is assigned, or std::thread terminates the
  // program. Joining under the lock cannot deadlock: starting_ is false only once that thread is
  // through with the mutex.
  if (starter_.joinable()) starter_.join();
  starting_ = true;
  starter_ = std::thread([this] {
    // Runs without the lock, so State() can answer meanwhile. The result is not kept; State() asks
    // running_ afterwards.
    start_();
    std::lock_guard done(mutex_);
    starting_ = false;
  });
}

bool ServiceManagerStandIn::StartUnit() {
  BeginStart(false);
  while (State() == UnitState::activating) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return State() == UnitState::active;
}

UnitState ServiceManagerStandIn::State() {
  {
    std::lock_guard lock(mutex_);
    // A start under way wins over running_: the unit stays activating until the callback returns,
    // even if the service is already up.
    if (starting_) return UnitState::activating;
  }
  return running_() ? UnitState::active : UnitState::inactive;
}

}  // namespace tovi::demo
