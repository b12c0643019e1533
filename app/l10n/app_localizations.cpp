/*
 * Loads each language's JSON resource into two hash tables, plain texts and counted texts, and
 * answers lookups from them. lookupAppLocalizations is the way in: it holds one table per
 * supported code and hands out references to them. The tables are filled in the constructor and
 * only read afterwards. A counted text goes from the count to a plural category and then to that
 * category's form, while a plain text is found directly and may have its places filled in.
 */
#include "l10n/app_localizations.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "utils/json_value.h"

namespace tovi::app {
namespace {

constexpr std::array<const char*, 4> kLanguages = {"ar", "en", "fa", "ru"};
constexpr char kResourceFolder[] = ":/l10n/";

std::string quoted(const QString& text) {
  return "\"" + toStdString(text) + "\"";
}

}  // namespace

// The match is exact, so "EN" or "en_US" is not supported; a caller has to cut a locale down to
// its bare language code first.
bool AppLocalizations::isSupported(const QString& code) {
  for (const char* language : kLanguages) {
    if (code == QLatin1String(language)) return true;
  }
  return false;
}

AppLocalizations::AppLocalizations(QString code) : code_(std::move(code)) {
  QFile file(QLatin1String(kResourceFolder) + code_ + QStringLiteral(".json"));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("AppLocalizations: the text table " + quoted(code_) + " is missing");
  }
  const Json table = parseJson(file.readAll());
  for (const auto& [key, text] : table.items()) {
    // The kind of the JSON value decides the table: an object holds plural forms, anything else
    // must be a string, and get<std::string> throws on a number or null. Loading therefore fails
    // as a whole instead of leaving out one text.
    if (text.is_object()) {
      QHash<QString, QString>& forms = plurals_[toQString(key)];
      for (const auto& [category, form] : text.items()) {
        forms.insert(toQString(category), toQString(form.get<std::string>()));
      }
      continue;
    }
    texts_.insert(toQString(key), toQString(text.get<std::string>()));
  }
}

QString AppLocalizations::text(const QString& key) const {
  const auto found = texts_.constFind(key);
  if (found == texts_.constEnd()) {
    throw std::out_of_range("AppLocalizations: no text " + quoted(key) + " in " + quoted(code_));
  }
  return *found;
}

QString AppLocalizations::text(const QString& key, Values values) const {
  const QString pattern = text(key);
  QString result;
  qsizetype from = 0;
  // With "Hi {name}!", open is 3 and close is 8, so the name is the 4 characters from index 4; "Hi
  // " and the value are appended and from becomes 9, leaving "!" for the tail.
  while (from < pattern.size()) {
    const qsizetype open = pattern.indexOf(QLatin1Char('{'), from);
    const qsizetype close = open < 0 ? -1 : pattern.indexOf(QLatin1Char('}'), open);
    // A brace that is never closed ends the search, and the append after the loop copies it with
    // the rest of the pattern.
    if (close < 0) break;
    const QStringView name = QStringView(pattern).sliced(open + 1, close - open - 1);
    const auto* value = std::find_if(values.begin(), values.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    result += QStringView(pattern).sliced(from, open - from);
    if (value != values.end()) {
      result += value->second;
    } else {
      // A place without a value keeps its braces in the result, so a forgotten value shows on the
      // screen instead of vanishing.
      result += QStringView(pattern).sliced(open, close - open + 1);
    }
    from = close + 1;
  }
  result += QStringView(pattern).sliced(from);
  return result;
}

QString AppLocalizations::pluralCategory(qint64 count) const {
  const qint64 n = count < 0 ? -count : count;
  const qint64 tens = n % 100;
  const qint64 ones = n % 10;
  if (code_ == QLatin1String("ru")) {
    // The last two digits overrule the last one: 21 is "one" but 11 is "many", and 22 is "few" but
    // 12 is "many".
    if (ones == 1 && tens != 11) return QStringLiteral("one");
    if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) return QStringLiteral("few");
    return QStringLiteral("many");
  }
  if (code_ == QLatin1String("ar")) {
    if (n == 0) return QStringLiteral("zero");
    if (n == 1) return QStringLiteral("one");
    if (n == 2) return QStringLiteral("two");
    // From here the last two digits decide: 103 is "few" and 111 is "many", while 100 and 102
    // leave 0 and 2 and fall through to "other".
    if (tens >= 3 && tens <= 10) return QStringLiteral("few");
    if (tens >= 11) return QStringLiteral("many");
    return QStringLiteral("other");
  }
  if (code_ == QLatin1String("fa")) {
    return n <= 1 ? QStringLiteral("one") : QStringLiteral("other");
  }
  return n == 1 ? QStringLiteral("one") : QStringLiteral("other");
}

QString AppLocalizations::plural(const QString& key, qint64 count) const {
  const auto found = plurals_.constFind(key);
  if (found == plurals_.constEnd()) {
    throw std::out_of_range("AppLocalizations: no counted text " + quoted(key) + " in " +
                            quoted(code_));
  }
  const QString category = pluralCategory(count);
  const auto form = found->constFind(category);
  // There is no fallback to "other": a data file must hold every category that pluralCategory can
  // return for its language.
  if (form == found->constEnd()) {
    throw std::out_of_range("AppLocalizations: the counted text " + quoted(key) + " in " +
                            quoted(code_) + " has no form " + quoted(category));
  }
  QString text = *form;
  return text.replace(QStringLiteral("{count}"), QString::number(count));
}

QStringList AppLocalizations::pluralKeys() const {
  // QHash keeps no defined order, so the sort is what makes the list the same on each run.
  QStringList keys = plurals_.keys();
  keys.sort();
  return keys;
}

QVariantMap AppLocalizations::texts() const {
  QVariantMap map;
  for (auto it = texts_.constBegin(); it != texts_.constEnd(); ++it) map.insert(it.key(), *it);
  return map;
}

QStringList AppLocalizations::keys() const {
  QStringList keys = texts_.keys();
  keys.sort();
  return keys;
}

const AppLocalizations& lookupAppLocalizations(const QString& code) {
  // All four tables are built on the first call, so one bad data file makes that call throw
  // whichever language was asked for. A throw leaves the static uninitialised, and the next call
  // tries again.
  static const std::array<AppLocalizations, kLanguages.size()> tables = {
      AppLocalizations(QString::fromLatin1(kLanguages[0])),
      AppLocalizations(QString::fromLatin1(kLanguages[1])),
      AppLocalizations(QString::fromLatin1(kLanguages[2])),
      AppLocalizations(QString::fromLatin1(kLanguages[3]))};
  for (const AppLocalizations& table : tables) {
    if (table.code() == code) return table;
  }
  throw std::invalid_argument("AppLocalizations: unsupported locale " + quoted(code) +
                              "; the texts exist in ar, en, fa and ru");
}

}  // namespace tovi::app
