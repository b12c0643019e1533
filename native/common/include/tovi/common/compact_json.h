// The one JSON writer of the native programs: compact, members in ascending byte order of their
// keys, non-ASCII text as UTF-8, and text that is not valid UTF-8 refused with the library's own
// type error. Also the nesting bound of every JSON text they take in.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovi {

// Arrays and objects nested deeper than this are refused before a text is parsed: the parser
// is iterative, but copying, comparing and writing a value recurse once per level.
inline constexpr int kMaxJsonDepth = 100;

std::string DumpCompactJson(const nlohmann::json& value);

// Whether the arrays and objects of the text nest deeper than `limit`. Strings are skipped; the
// text need not be valid JSON.
bool NestsDeeperThan(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace tovi
