// The Linux service manager client against a stand-in systemd on a private D-Bus daemon: the
// unit's load and active states as the client reads them, and the start it asks for.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi/host/service_pipe_client.h"

// Passed on to the spawned daemon, so it is found and run with this program's environment.
extern char** environ;

namespace tovi::host {
namespace {

// D-Bus paths cannot hold a dot, so systemd writes it as "_2e", its hexadecimal code.
constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/zuroririzad_2eservice";

// What the stand-in knows of the one unit; read on its own thread.
struct UnitState {
  // Guards the fields below: the tests change them while the bus thread serves calls.
  std::mutex mutex;
  std::string loadState = "loaded";
  std::string activeState = "inactive";
  // One "name mode" entry for each StartUnit call, in order of arrival.
  std::vector<std::string> started;
};

// Answers with the same path whatever name is asked for. Like systemd, it succeeds even for a unit
// that does not exist; only LoadState tells that.
int LoadUnit(sd_bus_message* call, void* data, sd_bus_error*) {
  const char* name = nullptr;
  if (sd_bus_message_read(call, "s", &name) < 0) return -EINVAL;
  (void)data;
  return sd_bus_reply_method_return(call, "o", kUnitPath);
}

// Records the call and leaves the unit "activating", so a client that asks again finds a start
// already pending.
int StartUnit(sd_bus_message* call, void* data, sd_bus_error*) {
  auto* unit = static_cast<UnitState*>(data);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(call, "ss", &name, &mode) < 0) return -EINVAL;
  {
    std::lock_guard lock(unit->mutex);
    unit->started.push_back(std::string(name) + " " + mode);
    unit->activeState = "activating";
  }
  return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/1");
}

// Serves both properties: "LoadState" by name, and the active state for the other one.
int GetState(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
             void* data, sd_bus_error*) {
  auto* unit = static_cast<UnitState*>(data);
  // Held until the append has copied the text, because `value` refers to the shared string itself.
  std::lock_guard lock(unit->mutex);
  const std::string& value =
      std::string(property) == "LoadState" ? unit->loadState : unit->activeState;
  return sd_bus_message_append(reply, "s", value.c_str());
}

// The unprivileged flag lets the methods be called by a test run as an ordinary user.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Offset 0 hands GetState the registered UnitState pointer unchanged.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", GetState, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", GetState, 0, 0),
    SD_BUS_VTABLE_END,
};

class SystemdStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints its address to standard output, which becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = "dbus-daemon";
    char config[] = "--session";
    // Without forking, the spawned pid stays the daemon's own, and TearDown can end and reap it.
    char nofork[] = "--nofork";
    char print[] = "--print-address";
    char* argv[] = {program, config, nofork, print, nullptr};
    const int spawned = posix_spawnp(&daemon_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      // TearDown still runs after a skip, hence its checks for a thread and a bus that were never
      // made.
      GTEST_SKIP() << "no dbus-daemon";
    }
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    // Empty when the daemon ended before printing a line.
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    // Makes the connection greet the daemon as a bus client, which it needs before it can own a
    // name.
    ASSERT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", kManagerVtable, &unit),
              0);
    ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit",
                                       kUnitVtable, &unit),
              0);
    // Requested after both objects are in place, so whoever finds the name also finds them.
    ASSERT_GE(sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0), 0);
    // From here to the join in TearDown only this thread uses `bus_`; an sd-bus connection must
    // not be shared between threads.
    serving_ = std::thread([this] {
      while (!stopping_) {
        // A positive result means something was handled and more may be queued, so it tries again
        // before waiting.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // Waits at most 50000 microseconds, so `stopping_` is noticed within about 50 ms.
        sd_bus_wait(bus_, 50000);
      }
    });
  }

  void TearDown() override {
    stopping_ = true;
    // Joined before the bus is closed, since the loop is still using it.
    if (serving_.joinable()) serving_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  UnitState unit;

 private:
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
};

TEST_F(SystemdStandInTest, ActiveStatesBecomeServiceStates) {
  // "failed" counts as stopped and "reloading" as running: the first can be started again, the
  // second is still in service.
  const std::vector<std::pair<std::string, os::ServiceRunState>> cases = {
      {"inactive", os::ServiceRunState::kStopped},
      {"failed", os::ServiceRunState::kStopped},
      {"activating", os::ServiceRunState::kStartPending},
      {"active", os::ServiceRunState::kRunning},
      {"reloading", os::ServiceRunState::kRunning},
      {"deactivating", os::ServiceRunState::kStopPending},
  };
  for (const auto& [active, expected] : cases) {
    {
      // Released before the query: GetState takes the same mutex on the bus thread, and the client
      // would wait for a reply that cannot come.
      std::lock_guard lock(unit.mutex);
      unit.activeState = active;
    }
    os::ServiceRunState state{};
    EXPECT_EQ(QueryVpnServiceState(os::SystemServiceManagerClient(), state), os::kErrorSuccess);
    EXPECT_EQ(state, expected) << active;
  }
}

TEST_F(SystemdStandInTest, StartsAStoppedUnitOnce) {
  // This call moves the unit from "inactive" to "activating" through StartUnit.
  EXPECT_EQ(StartVpnService(os::SystemServiceManagerClient()).error, os::kErrorSuccess);
  // Now activating: nothing more is asked of systemd.
  EXPECT_EQ(StartVpnService(os::SystemServiceManagerClient()).error, os::kErrorSuccess);
  std::lock_guard lock(unit.mutex);
  // A single entry proves that the second call sent no StartUnit.
  EXPECT_EQ(unit.started, std::vector<std::string>{"zuroririzad.service replace"});
}

TEST_F(SystemdStandInTest, StopPendingUnitIsNotStarted) {
  {
    std::lock_guard lock(unit.mutex);
    unit.activeState = "deactivating";
  }
  const ServiceStartResult result = StartVpnService(os::SystemServiceManagerClient());
  // A unit on its way down is no error: the caller learns of it from `stopPending` and nothing is
  // started.
  EXPECT_EQ(result.error, os::kErrorSuccess);
  EXPECT_TRUE(result.stopPending);
  std::lock_guard lock(unit.mutex);
  EXPECT_TRUE(unit.started.empty());
}

TEST_F(SystemdStandInTest, UnitThatIsNotFoundIsNotInstalled) {
  {
    std::lock_guard lock(unit.mutex);
    // LoadUnit still returns a path, so the client has to read LoadState to see that the unit is
    // missing.
    unit.loadState = "not-found";
  }
  os::ServiceRunState state{};
  EXPECT_EQ(QueryVpnServiceState(os::SystemServiceManagerClient(), state),
            os::kErrorServiceDoesNotExist);
  EXPECT_EQ(StartVpnService(os::SystemServiceManagerClient()).error, os::kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace tovi::host
