/*
 * Turns a loosely typed result map into a HelperResult and words that result as one line. fromMap
 * looks up each key and hands its value to the reader for the field's type; a missing key arrives
 * there as an invalid QVariant and leaves as false, -1 or an empty text, so an incomplete map
 * still gives a complete result. toString leaves the message out.
 */
#include "services/helper_result.h"

#include <QMetaType>

#include <limits>

#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr qint64 kUnreadableExitCode = -1;

// The type is tested first because QVariant's toBool would also accept a 1 or the text "true".
bool IsBooleanTrue(const QVariant& value) {
  return value.metaType().id() == QMetaType::Bool && value.toBool();
}

// Integers come as 64-bit values from the channel; every width is read without narrowing.
qint64 ExitCodeOf(const QVariant& value) {
  switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      // Compared before the cast: 2^63 would otherwise turn negative, and here gives 2^63 - 1.
      const qulonglong unsignedValue = value.toULongLong();
      constexpr auto kMax = static_cast<qulonglong>(std::numeric_limits<qint64>::max());
      return unsignedValue > kMax ? std::numeric_limits<qint64>::max()
                                  : static_cast<qint64>(unsignedValue);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      // The range's ends saturate, as the integer conversion of the number does.
      return saturatedWhole(value.toDouble()).value_or(kUnreadableExitCode);
    }
    default:
      break;
  }
  if (!value.isValid() || value.isNull() || !value.canConvert<QString>()) {
    return kUnreadableExitCode;
  }
  // A boolean also gets this far: its text "true" does not parse, so it gives -1. The text " 12 "
  // is trimmed and gives 12.
  bool parsed = false;
  const qint64 number = value.toString().trimmed().toLongLong(&parsed, 10);
  return parsed ? number : kUnreadableExitCode;
}

QString TextOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QString();
  return value.toString();
}

QString Flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

HelperResult HelperResult::fromMap(const QVariantMap& map) {
  HelperResult result;
  result.ok = IsBooleanTrue(map.value(QStringLiteral("ok")));
  result.exitCode = ExitCodeOf(map.value(QStringLiteral("exitCode")));
  result.timedOut = IsBooleanTrue(map.value(QStringLiteral("timedOut")));
  result.message = TextOf(map.value(QStringLiteral("message")));
  return result;
}

QString HelperResult::toString() const {
  return QStringLiteral("HelperResult(ok=") + Flag(ok) + QStringLiteral(", exitCode=") +
         QString::number(exitCode) + QStringLiteral(", timedOut=") + Flag(timedOut) +
         QStringLiteral(")");
}

}  // namespace tovi::app
