// Byte counts as the screens write them: ASCII digits and "." under any locale.
#pragma once

#include <QString>

namespace tovi::app {

// From 1024^n bytes (n the largest step up to `largestStep`, 1 = KB .. 4 = TB) the value over
// 1024^n with two decimals and the unit; below 1024 the value rounded to a whole number
// (halves away from zero) and " B".
QString byteText(double bytes, int largestStep);

}  // namespace tovi::app
