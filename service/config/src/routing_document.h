// The first stage of the rewrite as a document, for the second stage to go on with.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovi::service {

// What RewriteRoutingConfig writes, before it is written; raises what it raises.
nlohmann::json RewriteRoutingDocument(const std::string& clientConfig,
                                      const std::string& appsFilterMode,
                                      const std::vector<std::string>& selectedApps);

}  // namespace tovi::service
