/*
 * Takes the first stage's document, filters it down to what the service controls and completes it
 * for this machine. The file check sees the whole document before sections are dropped; the TUN
 * inbound and log settings go in next, and the outbounds are handled last, one by one. The
 * interface alias is read from the caller's state, and the resolved server addresses are written
 * back to it for the bypass routes.
 */
#include "tovi/service/runtime_config.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "routing_document.h"
#include "tovi/common/compact_json.h"
#include "tovi/common/runtime_folder.h"
#include "tovi/common/tunnel_adapter.h"
#include "tovi/common/utf.h"
#include "tovi/service/endpoint_address.h"
#include "tovi/service/routing_config.h"

namespace tovi::service {

namespace {

using nlohmann::json;

// "inbounds" is left out on purpose of the filter: the application's inbounds are dropped and the
// service's own is installed afterwards.
constexpr std::array<std::string_view, 4> kKeptSections = {"dns", "log", "outbounds", "routing"};

constexpr const char* kFileBacked =
    "File-backed settings are not supported by the Windows VPN service";
constexpr const char* kNoInterface = "Physical network interface is unavailable";
constexpr const char* kUnsupportedProtocol = "Unsupported Windows VPN outbound protocol";

// Folds ASCII letters, then looks for "file" anywhere in the name, so "certificateFile" matches as
// "certificatefile". The other two names must match whole.
bool IsFileBackedName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("file") != std::string::npos || lower == "certificates" ||
         lower == "masterkeylog";
}

json TunInbound() {
  return {{"tag", kTunInboundTag},
          {"protocol", "tun"},
          {"settings", {{"name", ToUtf8(kTunnelAdapterName)}, {"MTU", kTunnelMtu}}},
          {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}};
}

// A level that is missing or "none" replaces the whole log section. Any other level stays, and
// just the two paths are overwritten.
void PointLogsIntoRuntimeFolder(json& document, const std::string& runtimeFolder) {
  std::string level = "none";
  if (const auto log = document.find("log"); log != document.end()) {
    level = log->value("loglevel", level);
  }
  if (level == "none") {
    document["log"] = {{"access", "none"}, {"loglevel", "warning"}};
    return;
  }
  json& log = document["log"];
  // No separator is added here, so it has to come with the folder text or the file name.
  log["access"] = runtimeFolder + std::string(kAccessLogFileName);
  log["error"] = runtimeFolder + std::string(kErrorLogFileName);
}

// Each address is stored in the server entry and in the state, so the route and the connection use
// the same one. A host listed twice is resolved and recorded twice. A missing vnext is created as
// null and loops zero times.
void PinVlessServers(json& outbound, RuntimeConfigState& state, os::NameLookup& lookup) {
  json& servers = outbound["settings"]["vnext"];
  for (json& server : servers) {
    const std::string host = server.at("address").get<std::string>();
    std::string address = ResolveEndpointIPv4(host, lookup);
    server["address"] = address;
    state.serverAddresses.push_back(std::move(address));
  }
}

}  // namespace

// Recurses once per nesting level; the depth check made before parsing keeps that recursion
// bounded for client text.
void RejectFileBackedSettings(const json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (IsFileBackedName(key)) throw std::runtime_error(kFileBacked);
      RejectFileBackedSettings(member);
    }
  } else if (value.is_array()) {
    for (const json& element : value) RejectFileBackedSettings(element);
  }
}

// Walks down through xhttpSettings.downloadSettings, which holds stream settings of its own. With
// one such level, sockopt.interface is set twice: on the outer settings and on the download
// settings.
void BindOutboundInterface(json& streamSettings, const std::string& interfaceAlias) {
  json* level = &streamSettings;
  for (;;) {
    (*level)["sockopt"]["interface"] = interfaceAlias;
    const auto xhttp = level->find("xhttpSettings");
    if (xhttp == level->end() || !xhttp->is_object()) return;
    const auto download = xhttp->find("downloadSettings");
    if (download == xhttp->end()) return;
    level = &*download;
  }
}

std::string BuildRuntimeConfig(RuntimeConfigState& state, const std::string& clientConfig,
                               const std::string& appsFilterMode,
                               const std::vector<std::string>& selectedApps, os::NameLookup& lookup,
                               os::FileSystem& fileSystem) {
  // The first stage's document as its text would parse again: the same values, without writing
  // and reading the text in between.
  json document = RewriteRoutingDocument(clientConfig, appsFilterMode, selectedApps);
  // Before anything is dropped: a file named in a removed section still refuses the whole.
  RejectFileBackedSettings(document);
  // A configuration refused before this point leaves the previous start's addresses in place.
  state.serverAddresses.clear();

  for (auto member = document.begin(); member != document.end();) {
    const bool kept =
        std::find(kKeptSections.begin(), kKeptSections.end(), member.key()) != kKeptSections.end();
    // erase returns the iterator after the removed member, so the loop must not advance it again.
    member = kept ? std::next(member) : document.erase(member);
  }
  document["inbounds"] = json::array({TunInbound()});
  // Checked before the outbound loop, so no name is looked up when there is no interface to bind
  // to.
  if (state.interfaceAlias.empty()) throw std::runtime_error(kNoInterface);
  PointLogsIntoRuntimeFolder(document, PathToUtf8(NativeLogDirectory(fileSystem)));

  // A missing protocol reads as empty and is refused. The dns and blackhole outbounds pass through
  // unchanged; freedom is bound to the interface, and vless is also resolved.
  for (json& outbound : document["outbounds"]) {
    const std::string protocol = outbound.value("protocol", std::string());
    const bool vless = protocol == "vless";
    const bool freedom = protocol == "freedom";
    if (!vless && !freedom && protocol != "dns" && protocol != "blackhole") {
      throw std::runtime_error(kUnsupportedProtocol);
    }
    if (vless) PinVlessServers(outbound, state, lookup);
    // Indexing creates streamSettings where the outbound has none, so the binding is set in that
    // case too.
    if (vless || freedom) BindOutboundInterface(outbound["streamSettings"], state.interfaceAlias);
  }
  return DumpCompactJson(document);
}

}  // namespace tovi::service
