#include "providers/usage_value.h"

#include <QString>

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "exceptions/format_error.h"
#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr char kInvalidValue[] = "Invalid numeric value for ";

// A decimal whole number with an optional sign, nothing else; none when out of range.
std::optional<qint64> WholeNumber(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a "-" but no "+".
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  }
  qint64 value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<qint64> Read(const Json& value, UsageText text) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto whole = value.get<std::uint64_t>();
      if (whole > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
      }
      return static_cast<qint64>(whole);
    }
    case Json::value_t::number_float:
      return truncatedWhole(value.get<double>());
    default: {
      const QString form = text == UsageText::trimmed ? textForm(value).trimmed() : textForm(value);
      return WholeNumber(form.toStdString());
    }
  }
}

}  // namespace

qint64 readUsageValue(const Json& reply, const char* key, UsageText text) {
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) return 0;
  const std::optional<qint64> value = Read(*found, text);
  if (!value) throw FormatError(std::string(kInvalidValue) + key + ".");
  return *value < 0 ? 0 : *value;
}

}  // namespace tovi::app
