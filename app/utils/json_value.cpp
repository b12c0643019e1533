/*
 * Converts between JSON values, UTF-8 bytes and Qt strings, and prints a value as plain text.
 * Parsing and encoding go through nlohmann's library, whose exceptions pass to the caller;
 * textForm() walks the value itself and calls itself for nested lists and objects.
 */
#include "utils/json_value.h"

#include <QLocale>

#include <cmath>

namespace tovi::app {
namespace {

// Integral doubles are printed with ".0" up to this magnitude, beyond it in exponent form.
constexpr double kPlainDoubleLimit = 1e21;

QString DoubleText(double value) {
  if (std::isnan(value)) return QStringLiteral("NaN");
  if (std::isinf(value))
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  // 443.0 prints as "443" with ".0" added, so it stays distinct from the integer 443; 0.5 fails
  // the floor test and goes on to the shortest form.
  if (value == std::floor(value) && std::fabs(value) < kPlainDoubleLimit) {
    return QString::number(value, 'f', 0) + QStringLiteral(".0");
  }
  // The fewest digits that still read back as the same double: 0.1 gives "0.1".
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

Json parseJson(const QByteArray& utf8) {
  return Json::parse(utf8.constData(), utf8.constData() + utf8.size());
}

Json parseJson(const QString& text) {
  return parseJson(text.toUtf8());
}

QByteArray encodeJson(const Json& value) {
  // With the strict handler a string that is not valid UTF-8 throws instead of being altered or
  // dropped.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString toQString(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string toStdString(const QString& text) {
  return text.toStdString();
}

QString textForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return toQString(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return DoubleText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
    case Json::value_t::discarded:
      return QStringLiteral("null");
    case Json::value_t::array: {
      QStringList items;
      // Strings inside go in without quotes or escapes, so ["a", 1] becomes "[a, 1]": text for
      // reading, not JSON to parse again.
      for (const auto& item : value) items << textForm(item);
      return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
      QStringList items;
      for (const auto& [key, item] : value.items()) {
        items << toQString(key) + QStringLiteral(": ") + textForm(item);
      }
      return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // Binary values have no text form and give an empty string.
    case Json::value_t::binary:
      break;
  }
  return QString();
}

}  // namespace tovi::app
