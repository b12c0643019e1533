// The text table of one language: the screens' texts by key, read from the language's data file
// (l10n/<code>.json, compiled in as a resource). A text may hold values at "{name}" places. A
// counted text ("3 Servers") is an object of the data file, one text per plural category of the
// language; it is kept apart from the plain texts.
#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <initializer_list>
#include <utility>

namespace tovi::app {

class AppLocalizations {
 public:
  using Values = std::initializer_list<std::pair<QString, QString>>;

  // True for the four languages that have a table: "ar", "en", "fa" and "ru".
  static bool isSupported(const QString& code);

  const QString& code() const { return code_; }
  // The text of the key; throws std::out_of_range for a key the table does not hold.
  QString text(const QString& key) const;
  // The text with each "{name}" replaced by its value, once and unchanged (a value is never
  // searched for places itself).
  QString text(const QString& key, Values values) const;
  // The counted text of the key for the count, its "{count}" replaced by the count in decimal;
  // throws std::out_of_range for a key the table does not count.
  QString plural(const QString& key, qint64 count) const;
  // The plural category of the count in this language: "zero", "one", "two", "few", "many" or
  // "other" (English: one/other; Persian: one for 0 and 1, else other; Russian: one/few/many;
  // Arabic: all six).
  QString pluralCategory(qint64 count) const;
  QStringList pluralKeys() const;
  // Every text by key, for the screens' bindings.
  QVariantMap texts() const;
  QStringList keys() const;

 private:
  friend const AppLocalizations& lookupAppLocalizations(const QString& code);
  explicit AppLocalizations(QString code);

  QString code_;
  QHash<QString, QString> texts_;
  // Key, then plural category, to text.
  QHash<QString, QHash<QString, QString>> plurals_;
};

// The table of a supported language code, loaded once on first use; any other code throws
// std::invalid_argument naming it.
const AppLocalizations& lookupAppLocalizations(const QString& code);

}  // namespace tovi::app
