// The reading rules the records apply per key. A rule that is broken throws TypeError.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "utils/json_value.h"

namespace tovi::app::rules {

// The value under key, or null when absent.
const Json& at(const Json& object, const char* key);

bool isWholeNumber(const Json& value);
// The text read as a whole number (digits with an optional sign, blanks around allowed).
std::optional<std::int64_t> parseWholeNumber(const QString& text);

std::int64_t intRequired(const Json& object, const char* key);
std::optional<std::int64_t> intOptional(const Json& object, const char* key);
// Absent or null gives 0; a whole number is taken; anything else fails.
std::int64_t intOrZero(const Json& object, const char* key);
QString textOrEmpty(const Json& object, const char* key);
std::optional<QString> textOptional(const Json& object, const char* key);
std::optional<QString> textFormOptional(const Json& object, const char* key);
// Absent or null gives the fallback; any other value its text form.
QString textFormOr(const Json& object, const char* key, const QString& fallback = QString());
// Absent or null gives false; a boolean is taken; anything else is true unless it is the number 0.
bool flagZeroFalse(const Json& object, const char* key);

Json optionalToJson(const std::optional<QString>& value);
Json optionalToJson(const std::optional<std::int64_t>& value);
Json toJson(const QString& value);
inline Json toJsonValue(const QString& value) {
  return toJson(value);
}
inline Json toJsonValue(std::int64_t value) {
  return Json(value);
}
inline Json toJsonValue(bool value) {
  return Json(value);
}

}  // namespace tovi::app::rules
