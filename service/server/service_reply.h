// The two reply shapes of the service pipe: {"ok":true,"result":...} and
// {"code":...,"message":...,"ok":false}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tovi/common/utf.h"

namespace tovi::service {

nlohmann::json BuildOkReply(nlohmann::json value);
nlohmann::json BuildErrorReply(std::string_view code, std::string_view message);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD. Exception texts can quote
// the bytes of a client's request; a reply that carried them could not be encoded.
using tovi::RepairUtf8;

}  // namespace tovi::service
