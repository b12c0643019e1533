// Stand-in engine values to JSON and back, as the "v2ray" channel converts its requests and
// replies (the same rules as the Linux host's channel values).
#pragma once

#include <nlohmann/json.hpp>

#include "tovi/host/engine/engine_value.h"

namespace tovi::host::engine {

// Raises "Unsupported Windows method argument" for typed lists, and the standard library's bad
// variant access for a map key that is not a string.
nlohmann::json EngineValueToJson(const EngineValue& value);

// Integers of either sign become 64-bit integers; objects become maps with string keys.
EngineValue JsonToEngineValue(const nlohmann::json& value);

}  // namespace tovi::host::engine
