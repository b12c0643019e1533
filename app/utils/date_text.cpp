/*
 * Formats an ISO date text for display: the text is first brought into a shape Qt can parse, then
 * converted to local time and padded field by field.
 */
#include "utils/date_text.h"

#include <QDateTime>
#include <QRegularExpression>

#include "utils/number_text.h"

namespace tovi::app {
namespace {

constexpr char kNotAvailable[] = "N/A";

std::optional<QDateTime> ParseIso(const QString& text) {
  // Qt reads a fraction of at most three digits and only "T" between date and time.
  static const QRegularExpression longFraction(QStringLiteral("(\\.\\d{3})\\d+"));
  static const QRegularExpression blankSeparator(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}) "));
  QString iso = text;
  // Further digits are cut, not rounded: ".123987" becomes ".123".
  iso.replace(longFraction, QStringLiteral("\\1"));
  iso.replace(blankSeparator, QStringLiteral("\\1T"));
  const QDateTime parsed = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

}  // namespace

QString dateText(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return QString::fromLatin1(kNotAvailable);
  const std::optional<QDateTime> parsed = ParseIso(*text);
  if (!parsed) return *text;
  // A text with "Z" or an offset is shifted to the local zone; one without either is read as local
  // time already and keeps its hour.
  const QDateTime local = parsed->toLocalTime();
  const QDate date = local.date();
  const QTime time = local.time();
  return paddedText(date.year(), 4) + QLatin1Char('-') + paddedText(date.month(), 2) +
         QLatin1Char('-') + paddedText(date.day(), 2) + QStringLiteral("  ") +
         paddedText(time.hour(), 2) + QLatin1Char(':') + paddedText(time.minute(), 2);
}

}  // namespace tovi::app
