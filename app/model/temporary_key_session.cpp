/*
 * Reads the answer to a temporary session request and forces its length into a range the tunnel's
 * timer can hold. Numbers are first cut to 64-bit whole numbers, then sessionLength applies the
 * default and the upper limit.
 */
#include "model/temporary_key_session.h"

#include <cstdint>
#include <limits>

#include "model/json_rules.h"
#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr std::chrono::seconds kDefaultSessionLength{600};
constexpr std::chrono::seconds kLongestSessionLength = std::chrono::hours(24);
constexpr qint64 kSecondsPerMinute = 60;
// The tunnel's timer counts milliseconds in an int.
static_assert(std::chrono::milliseconds(kLongestSessionLength).count() <=
              std::numeric_limits<int>::max());

// A JSON number cut toward zero to a whole number, saturated at the 64-bit range; none for
// anything that is not a number.
std::optional<qint64> WholeNumber(const Json& value) {
  constexpr qint64 kMost = std::numeric_limits<qint64>::max();
  constexpr qint64 kLeast = std::numeric_limits<qint64>::min();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Casting a larger value would make it negative, and sessionLength would then pick the default
    // instead of the longest length.
    return number > static_cast<std::uint64_t>(kMost) ? kMost : static_cast<qint64>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (const std::optional<qint64> whole = saturatedWhole(number)) return whole;
    // An infinity saturates too.
    if (number > 0) return kMost;
    // A NaN that gets here fails both comparisons and ends as none.
    if (number < 0) return kLeast;
  }
  return std::nullopt;
}

}  // namespace

qint64 TemporaryKeySession::minutes() const {
  // Adding 59 before the division rounds up: 61 s gives 120 / 60 = 2, while 600 s gives 659 / 60 =
  // 10.
  return (duration.count() + kSecondsPerMinute - 1) / kSecondsPerMinute;
}

TemporaryKeySession TemporaryKeySession::fromJson(const Json& reply) {
  TemporaryKeySession session;
  const Json& allowed = rules::at(reply, "allowed");
  session.allowed = allowed.is_boolean() && allowed.get<bool>();
  // A length sent as text counts as none and gives the default.
  session.duration = sessionLength(WholeNumber(rules::at(reply, "duration_seconds")));
  session.remaining = WholeNumber(rules::at(reply, "remaining")).value_or(0);
  return session;
}

std::chrono::seconds TemporaryKeySession::sessionLength(std::optional<qint64> seconds) {
  if (!seconds || *seconds <= 0) return kDefaultSessionLength;
  // 90000 s, for example, is cut to 86400 s.
  if (*seconds > kLongestSessionLength.count()) return kLongestSessionLength;
  return std::chrono::seconds(*seconds);
}

}  // namespace tovi::app
