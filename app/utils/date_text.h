// Dates of the account page: an ISO 8601 date and time in local time as
// "yyyy-MM-dd  HH:mm" (two blanks), ASCII digits under any locale.
#pragma once

#include <QString>

#include <optional>

namespace tovi::app {

// "N/A" for none or an empty text; a text that is no date and time is given unchanged.
QString dateText(const std::optional<QString>& text);

}  // namespace tovi::app
