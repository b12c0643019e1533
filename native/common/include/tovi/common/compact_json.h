// The one JSON writer of the native programs: compact, members in ascending byte order of their
// keys, non-ASCII text as UTF-8, and text that is not valid UTF-8 refused with the library's own
// type error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovi {

std::string DumpCompactJson(const nlohmann::json& value);

}  // namespace tovi
