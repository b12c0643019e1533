// Reads one whole, non-negative count of a usage reply (bytes, devices).
#pragma once

#include <QtGlobal>

#include "utils/json_value.h"

namespace tovi::app {

enum class UsageText { asSent, trimmed };

// Absent or null gives 0; a number is cut to a whole number; any other value is read from its
// text form as a whole decimal number (trimmed first when asked); a negative value gives 0.
// Throws FormatError "Invalid numeric value for <key>." for a text that is no whole number and
// for a number outside the 64-bit range (converting it would be undefined).
qint64 readUsageValue(const Json& reply, const char* key, UsageText text);

}  // namespace tovi::app
