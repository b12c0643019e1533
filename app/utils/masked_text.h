// Identifiers as log lines may show them: never in full.
#pragma once

#include <QString>

namespace tovi::app {

// "null" for the empty text, "***" up to 8 characters, else the first 4, "***" and the last 4.
QString maskValue(const QString& value);

}  // namespace tovi::app
