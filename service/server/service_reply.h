// The two reply shapes of the service pipe: {"ok":true,"result":...} and
// {"code":...,"message":...,"ok":false}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovi::service {

nlohmann::json BuildOkReply(nlohmann::json value);
nlohmann::json BuildErrorReply(std::string_view code, std::string_view message);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD. Exception texts can quote
// the bytes of a client's request; a reply that carried them could not be encoded.
std::string RepairUtf8(std::string_view text);

}  // namespace tovi::service
