// Number texts for the screens: ASCII digits and "." whatever the process locale (QLocale would
// write Persian or Arabic digits, or a decimal comma, under fa, ar or ru).
#pragma once

#include <QString>

#include <optional>

namespace tovi::app {

// The value with exactly `decimals` digits after "." (none and no "." for 0), rounded on its
// exact binary value with halves away from zero (1.125 gives "1.13"). A negative value that
// rounds to zero has no sign. A non-finite value is written as 0. `decimals` is held to 0..20.
QString fixedText(double value, int decimals);

// The whole number in decimal, a "-" before a negative one.
QString wholeText(qint64 value);

// The whole number with leading zeros up to `width` digits (the sign not counted): 7 and 2
// give "07"; a longer number is written in full.
QString paddedText(qint64 value, int width);

// The value cut toward zero to a whole number; none for NaN, an infinity or a value outside
// the 64-bit range (the conversion would be undefined).
std::optional<qint64> truncatedWhole(double value);
// The value cut toward zero, saturated at the 64-bit range's ends; none for NaN or an infinity.
std::optional<qint64> saturatedWhole(double value);

}  // namespace tovi::app
