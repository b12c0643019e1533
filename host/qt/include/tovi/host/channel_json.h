// Channel values to JSON and back, for the "v2ray" channel's requests and replies.
#pragma once

#include <QVariant>

#include <nlohmann/json.hpp>

namespace tovi::host {

// Raises "Unsupported Windows method argument" for typed lists and custom values, and the
// standard library's bad variant access for a map key that is not a string.
nlohmann::json ChannelValueToJson(const QVariant& value);

// Integers of either sign become 64-bit integers.
QVariant JsonToChannelValue(const nlohmann::json& value);

}  // namespace tovi::host
