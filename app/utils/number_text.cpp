#include "utils/number_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tovi::app {
namespace {

constexpr int kMaxDecimals = 20;
// Enough fraction digits to write any double exactly (the smallest one has 1074).
constexpr int kExactFractionDigits = 1074;
// 2^63 as a double: the first value above the 64-bit range.
constexpr double kInt64Bound = 9223372036854775808.0;

// Adds one unit in the last place of a decimal digit string; "99" becomes "100".
void incrementDigits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

QString fixedText(double value, int decimals) {
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  if (!std::isfinite(value)) value = 0.0;
  // The exact expansion (to_chars never looks at the locale), then rounded by hand: printf
  // and to_chars round ties to even, and a plain cut at decimals + 1 digits could round twice.
  std::array<char, 310 + 1 + kExactFractionDigits + 1> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                    std::chars_format::fixed, kExactFractionDigits);
  const std::string exact(buffer.data(), result.ptr);
  const auto point = exact.find('.');
  const std::string whole = exact.substr(0, point);
  const std::string fraction = exact.substr(point + 1);

  std::string digits = whole + fraction.substr(0, decimals);
  if (fraction[decimals] >= '5') incrementDigits(digits);
  const auto wholeLength = digits.size() - decimals;
  std::string text = digits.substr(0, wholeLength);
  if (decimals > 0) text += '.' + digits.substr(wholeLength);

  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (value < 0 && !zero) text.insert(text.begin(), '-');
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString wholeText(qint64 value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

QString paddedText(qint64 value, int width) {
  QString text = wholeText(value);
  const qsizetype signs = value < 0 ? 1 : 0;
  const qsizetype missing = width - (text.size() - signs);
  if (missing > 0) text.insert(signs, QString(missing, QLatin1Char('0')));
  return text;
}

std::optional<qint64> truncatedWhole(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double cut = std::trunc(value);
  if (cut < -kInt64Bound || cut >= kInt64Bound) return std::nullopt;
  return static_cast<qint64>(cut);
}

std::optional<qint64> saturatedWhole(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (const std::optional<qint64> whole = truncatedWhole(value)) return whole;
  return value > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

}  // namespace tovi::app
