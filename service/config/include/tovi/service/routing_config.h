// First stage of the runtime rewrite: the DNS section, the outbound order and the routing rules
// the service relies on, composed around the application's own rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovi::service {

// The tag of the service's TUN inbound, which the routing rules match.
inline constexpr const char* kTunInboundTag = "tun-in";

// Allow-list mode is on for exactly "allow" with a non-empty program list. Returns compact JSON
// with members sorted by key. Raises std::runtime_error with the rewrite's own texts, or the
// JSON library's exceptions for text that is not JSON or values of the wrong JSON type.
std::string RewriteRoutingConfig(const std::string& clientConfig, const std::string& appsFilterMode,
                                 const std::vector<std::string>& selectedApps);

// The first outbound in [first, last) whose tag (a string member, default empty) is `tag`.
nlohmann::json::iterator FindOutboundByTag(nlohmann::json::iterator first,
                                           nlohmann::json::iterator last, std::string_view tag);

}  // namespace tovi::service
