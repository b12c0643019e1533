/*
 * Installs a service as a systemd unit file plus a polkit rule. The installer keeps the
 * definition, description and failure settings in memory; each change to them regenerates the
 * whole unit file and asks systemd to reload. Open or Create comes first, since the name decides
 * both file paths. Open does not read the unit back, so after it Reconfigure has to supply the
 * definition before a setter rewrites the file. State queries go through the service manager
 * client, stop and reload through CallManager.
 */
#include "tovi/os/service_installer.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "errno_map.h"
#include "tovi/os/service_manager_client.h"

namespace tovi::os {

namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system";
constexpr const char* kPolkitFolder = "/etc/polkit-1/rules.d";
constexpr const char* kSystemdDestination = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

// One call to systemd's manager; a machine where systemd does not run answers 1060.
WinError CallManager(const char* method, const char* signature, const char* unit) {
  sd_bus* bus = nullptr;
  if (::sd_bus_open_system(&bus) < 0) return kErrorServiceDoesNotExist;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = 0;
  // With a unit the call sends two strings, the unit name and the job mode "replace", so the
  // signature has to be "ss". Without one it sends no arguments and the signature is not looked
  // at.
  if (unit != nullptr) {
    result = ::sd_bus_call_method(bus, kSystemdDestination, kSystemdPath, kSystemdManager, method,
                                  &error, &reply, signature, unit, "replace");
  } else {
    result = ::sd_bus_call_method(bus, kSystemdDestination, kSystemdPath, kSystemdManager, method,
                                  &error, &reply, "");
  }
  ::sd_bus_message_unref(reply);
  ::sd_bus_error_free(&error);
  ::sd_bus_flush_close_unref(bus);
  // sd-bus returns a negative errno, hence the sign change.
  return result < 0 ? linux_layer::WinErrorFromErrno(-result) : kErrorSuccess;
}

WinError WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ignored;
  // A failure here needs no check of its own: without the folder, opening the file fails too.
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test because buffered text may only reach the disk now, so a full disk shows
  // up here. The stream gives no error code, so each failure is reported as access denied.
  out.close();
  return out ? kErrorSuccess : kErrorAccessDenied;
}

// Systemd gives the restart delay once; the first failure's delay is used, and the reset
// period bounds how many restarts (two) may happen.
std::string UnitText(const ServiceDefinition& definition, const std::string& description,
                     const ServiceFailureActions& actions, bool onNonCrash) {
  std::string text =
      "[Unit]\nDescription=" + (description.empty() ? definition.displayName : description) + "\n";
  // The burst counts starts, not restarts: the first start and two restarts make 3. The line must
  // stand in the [Unit] section, so it is added before [Service].
  if (actions.resetPeriodSeconds != 0) {
    text += "StartLimitIntervalSec=" + std::to_string(actions.resetPeriodSeconds) +
            "\nStartLimitBurst=3\n";
  }
  // The quotes keep a program path with spaces in one word.
  text += "\n[Service]\nType=notify\nExecStart=\"" + definition.program.string() + "\"\n";
  // "on-failure" also covers a nonzero exit code, while "on-abnormal" covers signals and timeouts
  // but no exit code. A delay of 5000 gives RestartSec=5000ms; 0 leaves both lines out, and
  // systemd then does not restart the service.
  if (actions.firstRestartMs != 0) {
    text += std::string("Restart=") + (onNonCrash ? "on-failure" : "on-abnormal") +
            "\nRestartSec=" + std::to_string(actions.firstRestartMs) + "ms\n";
  }
  return text;
}

// Local, active users may start the unit; stopping and changing it stay with root.
std::string PolkitRule(const std::string& unit) {
  // For any other action, unit or verb the function returns nothing, which leaves the decision to
  // the remaining rules and the defaults.
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"" +
         unit +
         "\" &&\n"
         "      action.lookup(\"verb\") == \"start\" && subject.local && subject.active) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

class SystemdInstaller final : public ServiceInstaller {
 public:
  // There is no connection to open; what the later steps need is the right to write below /etc and
  // to command systemd.
  WinError Connect() override { return ::geteuid() == 0 ? kErrorSuccess : kErrorAccessDenied; }

  WinError Open(std::string_view name) override {
    name_ = name;
    std::error_code error;
    // Only a unit file in kUnitFolder counts. A failed check also gives false and is reported as a
    // missing service.
    if (!std::filesystem::exists(UnitPath(), error)) return kErrorServiceDoesNotExist;
    open_ = true;
    return kErrorSuccess;
  }

  WinError QueryState(std::uint32_t& state) override {
    std::unique_ptr<ServiceControl> unit;
    ServiceRunState run = ServiceRunState::kStopped;
    // Without a running systemd the unit cannot be running either.
    if (SystemServiceManagerClient().Open(name_, false, unit) == kErrorSuccess && unit) {
      if (const WinError error = unit->QueryState(run)) return error;
    }
    state = static_cast<std::uint32_t>(run);
    return kErrorSuccess;
  }

  // Success means that systemd has queued the stop job, not that the service has ended; QueryState
  // shows when it has.
  WinError SendStop() override { return CallManager("StopUnit", "ss", Unit().c_str()); }

  WinError Reconfigure(const ServiceDefinition& definition) override { return Write(definition); }
  WinError Create(const ServiceDefinition& definition) override {
    name_ = definition.name;
    return Write(definition);
  }

  // The descriptor's content does not matter: the same start-only rule is written for each one.
  WinError SetSecurity(std::u16string_view) override {
    return WriteFile(PolkitPath(), PolkitRule(Unit()));
  }
  WinError SetDescription(std::string_view description) override {
    description_ = description;
    return Rewrite();
  }
  WinError SetFailureActions(const ServiceFailureActions& actions) override {
    actions_ = actions;
    return Rewrite();
  }
  WinError SetFailureActionsOnNonCrash(bool on) override {
    onNonCrash_ = on;
    return Rewrite();
  }

  WinError Delete() override {
    std::error_code error;
    // A file that is already gone is not an error for remove, so deleting twice succeeds.
    std::filesystem::remove(UnitPath(), error);
    if (error) return linux_layer::WinErrorFromErrno(error.value());
    std::filesystem::remove(PolkitPath(), error);
    // Makes systemd forget the removed unit file; the result is not needed, as the file is already
    // gone.
    CallManager("Reload", "", nullptr);
    return kErrorSuccess;
  }

  void CloseService() override { open_ = false; }
  void Close() override { open_ = false; }

 private:
  std::string Unit() const { return name_ + ".service"; }
  std::filesystem::path UnitPath() const { return std::filesystem::path(kUnitFolder) / Unit(); }
  std::filesystem::path PolkitPath() const {
    // For the name "abc" this is 50-abc.rules; polkit reads its rule files in name order.
    return std::filesystem::path(kPolkitFolder) / ("50-" + name_ + ".rules");
  }
  WinError Write(const ServiceDefinition& definition) {
    definition_ = definition;
    return Rewrite();
  }
  WinError Rewrite() {
    // The text is built from all stored settings, so a setter called later keeps what earlier ones
    // set.
    if (const WinError error =
            WriteFile(UnitPath(), UnitText(definition_, description_, actions_, onNonCrash_))) {
      return error;
    }
    // A machine without a running systemd reads the unit when it next starts.
    CallManager("Reload", "", nullptr);
    return kErrorSuccess;
  }

  std::string name_;
  bool open_ = false;
  ServiceDefinition definition_;
  std::string description_;
  ServiceFailureActions actions_;
  bool onNonCrash_ = false;
};

}  // namespace

std::unique_ptr<ServiceInstaller> MakeSystemServiceInstaller() {
  // A new object for each caller, because the installer carries the settings of one service.
  return std::make_unique<SystemdInstaller>();
}

}  // namespace tovi::os
