// Second stage of the runtime rewrite: what the proxy core is started with on this machine.
// Settings that name files are refused, only the sections the service controls are kept, the
// service's own TUN inbound and log files are installed, VLESS servers are pinned to IPv4
// addresses and the outbounds are bound to the physical interface.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovi/os/file_system.h"
#include "tovi/os/name_lookup.h"

namespace tovi::service {

// The proxy-core supervisor's fields that the rewrite reads and fills.
struct RuntimeConfigState {
  // The physical interface the outbounds are bound to; set before each start.
  std::string interfaceAlias;
  // The VLESS servers' addresses, in outbound then server order; the bypass routes lead to them.
  // Emptied when a rewrite passes the file check; holds what was listed up to a later failure.
  std::vector<std::string> serverAddresses;
};

// Compact JSON with the members dns, inbounds, log, outbounds, routing. Raises
// std::runtime_error with the rewrite's own texts (or those of the runtime folder), or the JSON
// library's exceptions.
std::string BuildRuntimeConfig(RuntimeConfigState& state, const std::string& clientConfig,
                               const std::string& appsFilterMode,
                               const std::vector<std::string>& selectedApps,
                               os::NameLookup& lookup = os::SystemNameLookup(),
                               os::FileSystem& fileSystem = os::SystemFileSystem());

// Raises "File-backed settings are not supported by the Windows VPN service" for the first
// member, at any depth, whose name speaks of a file. Values are never looked at.
void RejectFileBackedSettings(const nlohmann::json& value);

// Sets sockopt.interface on the stream settings and on each nested download-settings level.
void BindOutboundInterface(nlohmann::json& streamSettings, const std::string& interfaceAlias);

}  // namespace tovi::service
