/*
 * Parses the application's configuration and rebuilds the parts that decide where traffic goes.
 * The depth and outbound checks run first; then the DNS section is pinned, the service's outbounds
 * are added or corrected, the default outbound is moved to the front, and the rules are composed
 * last. One allow-list flag drives both the default outbound and the rules, so the two stay in
 * step. The outbounds are edited in a copy that is put back into the document once complete.
 */
#include "tovi/service/routing_config.h"

#include <algorithm>
#include <stdexcept>

#include "config_depth.h"
#include "routing_document.h"
#include "tovi/common/compact_json.h"

namespace tovi::service {

namespace {

using nlohmann::json;

constexpr const char* kProxyTag = "proxy";
constexpr const char* kDirectTag = "direct";
constexpr const char* kDnsOutTag = "dns-out";
constexpr const char* kBlockTag = "block";
// Links two places: the DNS section carries it as its tag, and the first routing rule matches it
// as an inbound tag to send those queries to the proxy.
constexpr const char* kInternalDnsTag = "tovi-dns-internal";
constexpr const char* kAllowMode = "allow";
constexpr const char* kProbeProgram = "curl.exe";
constexpr const char* kQueryStrategy = "UseIPv4";
constexpr const char* kDefaultDnsServers[] = {"tcp://1.1.1.1:53", "tcp://8.8.8.8:53"};

constexpr const char* kMissingOutbounds = "Config missing outbounds";
constexpr const char* kMissingProxy = "Config missing proxy outbound";
constexpr const char* kInvalidDnsOutbound = "Invalid Windows DNS outbound";
constexpr const char* kInvalidBlockOutbound = "Invalid Windows block outbound";
constexpr const char* kMissingDefault = "Config missing default outbound";

// A missing member reads as empty text; a member that is not a string, or a value that is not an
// object, raises the library's type_error.
std::string StringMember(const json& value, const char* key) {
  return value.value(key, std::string());
}

json Field(json matchers, const char* outboundTag) {
  matchers["type"] = "field";
  matchers["outboundTag"] = outboundTag;
  return matchers;
}

// Indexing creates a missing or null section as an object, and members not set here, such as
// hosts, stay as they were.
void PinDnsSection(json& document) {
  json& dns = document["dns"];
  dns["queryStrategy"] = kQueryStrategy;
  dns["tag"] = kInternalDnsTag;
  const auto servers = dns.find("servers");
  if (servers == dns.end() || servers->empty()) {
    dns["servers"] = json::array({kDefaultDnsServers[0], kDefaultDnsServers[1]});
  }
}

void EnsureServiceOutbounds(json& outbounds) {
  const auto dnsOut = FindOutboundByTag(outbounds.begin(), outbounds.end(), kDnsOutTag);
  if (dnsOut == outbounds.end()) {
    outbounds.push_back(
        {{"tag", kDnsOutTag}, {"protocol", "dns"}, {"settings", {{"nonIPQuery", "reject"}}}});
  } else if (StringMember(*dnsOut, "protocol") != "dns") {
    throw std::runtime_error(kInvalidDnsOutbound);
  } else {
    (*dnsOut)["settings"]["nonIPQuery"] = "reject";
  }
  // Looked up after the append above, because push_back may invalidate iterators into the array.
  const auto block = FindOutboundByTag(outbounds.begin(), outbounds.end(), kBlockTag);
  if (block == outbounds.end()) {
    outbounds.push_back({{"tag", kBlockTag}, {"protocol", "blackhole"}});
  } else if (StringMember(*block, "protocol") != "blackhole") {
    throw std::runtime_error(kInvalidBlockOutbound);
  }
}

// Moves the elements out of `outbounds`, so the caller's array holds emptied values afterwards.
// The throw comes before the first move.
json DefaultOutboundFirst(json& outbounds, const char* defaultTag) {
  // Tags are read before anything moves: a moved-from element is null, and reading its tag would
  // raise a type_error.
  std::vector<bool> isDefault;
  isDefault.reserve(outbounds.size());
  for (const json& outbound : outbounds) {
    isDefault.push_back(StringMember(outbound, "tag") == defaultTag);
  }
  if (std::find(isDefault.begin(), isDefault.end(), true) == isDefault.end()) {
    throw std::runtime_error(kMissingDefault);
  }
  json ordered = json::array();
  // Two passes make a stable partition: tags [-, direct, proxy, -, direct] with default "direct"
  // become [direct, direct, -, proxy, -].
  for (const bool pass : {true, false}) {
    for (size_t i = 0; i < outbounds.size(); ++i) {
      if (isDefault[i] == pass) ordered.push_back(std::move(outbounds[i]));
    }
  }
  return ordered;
}

// Puts the service's rules ahead of the application's. Of the old rules, the block rules come
// first and the remaining ones follow, both groups in their original order.
json ComposeRules(const json& oldRules, bool allowList,
                  const std::vector<std::string>& selectedApps) {
  const json internalDns = json::array({kInternalDnsTag});
  const json tunInbound = json::array({kTunInboundTag});
  json rules = json::array();
  rules.push_back(Field({{"inboundTag", internalDns}}, kProxyTag));
  rules.push_back(
      Field({{"inboundTag", tunInbound}, {"port", "53"}, {"network", "tcp,udp"}}, kDnsOutTag));
  rules.push_back(Field({{"inboundTag", tunInbound}, {"ip", json::array({"::/0"})}}, kBlockTag));
  rules.push_back(Field({{"process", json::array({kProbeProgram})}}, kProxyTag));
  if (!selectedApps.empty()) {
    rules.push_back(Field({{"process", selectedApps}}, allowList ? kProxyTag : kDirectTag));
  }
  // This pass does not look at inbound tags, so a block rule for the internal DNS tag survives
  // although the next pass would drop it.
  for (const json& rule : oldRules) {
    if (StringMember(rule, "outboundTag") == kBlockTag) rules.push_back(rule);
  }
  for (const json& rule : oldRules) {
    const std::string outboundTag = StringMember(rule, "outboundTag");
    // Block rules were copied above, and the service's own port 53 rule takes the place of the
    // application's dns-out rules.
    if (outboundTag == kDnsOutTag || outboundTag == kBlockTag) continue;
    const json inboundTag = rule.value("inboundTag", json::array());
    // Compares the whole array: ["tovi-dns-internal"] is dropped, while
    // ["tovi-dns-internal","tun-in"] is kept.
    if (inboundTag == internalDns) continue;
    json kept = rule;
    // The application's catch-all for the tunnel becomes the direct one when only listed
    // programs use the tunnel.
    if (allowList && outboundTag == kProxyTag && rule.size() == 3 && inboundTag == tunInbound) {
      kept["outboundTag"] = kDirectTag;
    }
    rules.push_back(std::move(kept));
  }
  return rules;
}

}  // namespace

// Elements are read from the left up to the match, so a malformed entry raises a type_error only
// if it stands before it. An element without a tag matches an empty `tag`.
json::iterator FindOutboundByTag(json::iterator first, json::iterator last, std::string_view tag) {
  for (; first != last; ++first) {
    if (StringMember(*first, "tag") == tag) return first;
  }
  return last;
}

json RewriteRoutingDocument(const std::string& clientConfig, const std::string& appsFilterMode,
                            const std::vector<std::string>& selectedApps) {
  CheckConfigDepth(clientConfig);
  json document = json::parse(clientConfig);
  if (!document.is_object()) throw std::runtime_error(kMissingOutbounds);
  const auto found = document.find("outbounds");
  if (found == document.end() || !found->is_array()) throw std::runtime_error(kMissingOutbounds);

  json outbounds = *found;
  if (FindOutboundByTag(outbounds.begin(), outbounds.end(), kProxyTag) == outbounds.end()) {
    throw std::runtime_error(kMissingProxy);
  }
  const bool allowList = appsFilterMode == kAllowMode && !selectedApps.empty();

  PinDnsSection(document);
  EnsureServiceOutbounds(outbounds);
  // The proxy tag was checked above, so the missing-default error can arise only in allow-list
  // mode, when no outbound is tagged "direct".
  document["outbounds"] = DefaultOutboundFirst(outbounds, allowList ? kDirectTag : kProxyTag);

  json& routing = document["routing"];
  // Indexing leaves null when the section is absent, and value() would raise on null. The old
  // rules are copied because the next line replaces them.
  const json oldRules = routing.is_null() ? json::array() : routing.value("rules", json::array());
  routing["rules"] = ComposeRules(oldRules, allowList, selectedApps);
  // Everything else came from the parser and is valid UTF-8; the program names are checked here
  // so that they fail where the written text would.
  if (!selectedApps.empty()) DumpCompactJson(json(selectedApps));
  return document;
}

std::string RewriteRoutingConfig(const std::string& clientConfig, const std::string& appsFilterMode,
                                 const std::vector<std::string>& selectedApps) {
  return DumpCompactJson(RewriteRoutingDocument(clientConfig, appsFilterMode, selectedApps));
}

}  // namespace tovi::service
