/*
 * Looks up one key of a JSON object and converts its value under a fixed rule. Every keyed reader
 * goes through at, which turns an absent key into null, so absent and null are treated alike. The
 * OrZero, OrEmpty and Or readers add a default to the optional ones, and a wrong type still throws
 * there where the optional reader throws.
 */
#include "model/json_rules.h"

#include "exceptions/type_error.h"

namespace tovi::app::rules {
namespace {

// A missing required id, for example, reads "type 'null' is not a subtype of type 'int' (key id)".
[[noreturn]] void Fail(const char* key, const char* expected, const Json& value) {
  throw TypeError(std::string("type '") + value.type_name() + "' is not a subtype of type '" +
                  expected + "' (key " + key + ")");
}

}  // namespace

const Json& at(const Json& object, const char* key) {
  // The shared null lives as long as the program, but a reference to a found value is valid only
  // while the caller's object is.
  static const Json null;
  if (!object.is_object()) return null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

// A number written as 5.0 is parsed as floating point and is not whole here, so the int readers
// reject it.
bool isWholeNumber(const Json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

std::optional<std::int64_t> parseWholeNumber(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  qsizetype start = (trimmed[0] == QLatin1Char('-') || trimmed[0] == QLatin1Char('+')) ? 1 : 0;
  if (start == trimmed.size()) return std::nullopt;
  for (qsizetype i = start; i < trimmed.size(); ++i) {
    // isDigit also accepts digits of other scripts; the second test keeps ASCII digits only.
    if (!trimmed[i].isDigit() || trimmed[i].unicode() > 0x7f) return std::nullopt;
  }
  bool ok = false;
  const qlonglong value = trimmed.toLongLong(&ok);
  // Digits beyond the 64-bit range, such as 9223372036854775808, give none.
  if (!ok) return std::nullopt;
  return value;
}

std::int64_t intRequired(const Json& object, const char* key) {
  const Json& value = at(object, key);
  if (!isWholeNumber(value)) Fail(key, "int", value);
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> intOptional(const Json& object, const char* key) {
  const Json& value = at(object, key);
  if (value.is_null()) return std::nullopt;
  if (!isWholeNumber(value)) Fail(key, "int?", value);
  return value.get<std::int64_t>();
}

std::int64_t intOrZero(const Json& object, const char* key) {
  return intOptional(object, key).value_or(0);
}

QString textOrEmpty(const Json& object, const char* key) {
  return textOptional(object, key).value_or(QString());
}

std::optional<QString> textOptional(const Json& object, const char* key) {
  const Json& value = at(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) Fail(key, "String?", value);
  return toQString(value.get_ref<const std::string&>());
}

std::optional<QString> textFormOptional(const Json& object, const char* key) {
  const Json& value = at(object, key);
  if (value.is_null()) return std::nullopt;
  return textForm(value);
}

QString textFormOr(const Json& object, const char* key, const QString& fallback) {
  return textFormOptional(object, key).value_or(fallback);
}

bool flagZeroFalse(const Json& object, const char* key) {
  const Json& value = at(object, key);
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // Texts are not interpreted: "0", "false" and an empty string all count as true.
  return true;
}

Json optionalToJson(const std::optional<QString>& value) {
  return value ? toJson(*value) : Json(nullptr);
}

Json optionalToJson(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json toJson(const QString& value) {
  return Json(value.toStdString());
}

}  // namespace tovi::app::rules
