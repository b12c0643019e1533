/*
 * Turns one entry of a JSON reply into a count, choosing the conversion by the entry's JSON type.
 * Read gives no value for what it cannot convert, and readUsageValue turns that into the exception
 * naming the key.
 */
#include "providers/usage_value.h"

#include <QString>

#include <limits>
#include <optional>
#include <string>

#include "exceptions/format_error.h"
#include "model/json_rules.h"
#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr char kInvalidValue[] = "Invalid numeric value for ";

std::optional<qint64> Read(const Json& value, UsageText text) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto whole = value.get<std::uint64_t>();
      // Tested before the cast: 9223372036854775808 is one above the limit and would turn
      // negative, which the caller would then report as 0.
      if (whole > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
      }
      return static_cast<qint64>(whole);
    }
    case Json::value_t::number_float:
      return truncatedWhole(value.get<double>());
    default: {
      const QString form = textForm(value);
      // The record rule allows blanks around the digits; the device's totals are read as sent.
      if (text == UsageText::asSent && form.trimmed() != form) return std::nullopt;
      return rules::parseWholeNumber(form);
    }
  }
}

}  // namespace

qint64 readUsageValue(const Json& reply, const char* key, UsageText text) {
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) return 0;
  const std::optional<qint64> value = Read(*found, text);
  if (!value) throw FormatError(std::string(kInvalidValue) + key + ".");
  // Runs after the failure test, so a negative number is quietly 0 while an unreadable one throws.
  return *value < 0 ? 0 : *value;
}

}  // namespace tovi::app
