/*
 * Works out a country code by trying four rules in a fixed order and taking the first match, so
 * the flag field wins over the country field. The rules compare exact lengths, which is why
 * countryCode() trims both texts first. Each rule gives its code in lower case, the form
 * assetPath() insists on before it builds a path.
 */
#include "ui/server_picker/country_flag_resolver.h"

#include <QList>

#include <array>
#include <utility>

namespace tovi::app {
namespace {

// The 26 indicators are consecutive and stand for A to Z, so the distance from the first one is
// the letter's place in the alphabet.
constexpr char32_t kFirstRegionalIndicator = 0x1F1E6;
constexpr char32_t kLastRegionalIndicator = 0x1F1FF;
constexpr char kAssetPrefix[] = "assets/flags/";
constexpr char kAssetSuffix[] = ".png";
// The United Kingdom's flag is filed under its ISO code.
constexpr char kUkCode[] = "uk";
constexpr char kGbCode[] = "gb";

// Names must be in lower case, because FromCountryName lowers the input and compares whole
// strings. The size must match the entries: with fewer, the spare null names would equal an empty
// country and give an empty code.
constexpr std::array<std::pair<const char*, const char*>, 24> kCountryCodeByName = {{
    {"germany", "de"}, {"netherlands", "nl"},    {"united states", "us"},
    {"usa", "us"},     {"united kingdom", "gb"}, {"russia", "ru"},
    {"france", "fr"},  {"turkey", "tr"},         {"t\u00fcrkiye", "tr"},
    {"canada", "ca"},  {"finland", "fi"},        {"sweden", "se"},
    {"poland", "pl"},  {"switzerland", "ch"},    {"austria", "at"},
    {"italy", "it"},   {"spain", "es"},          {"singapore", "sg"},
    {"japan", "jp"},   {"hong kong", "hk"},      {"united arab emirates", "ae"},
    {"iran", "ir"},    {"syria", "sy"},          {"norway", "no"},
}};

bool IsAsciiLetter(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool AllAsciiLetters(QStringView text) {
  for (const QChar c : text) {
    if (!IsAsciiLetter(c)) return false;
  }
  return true;
}

// Lower case of ASCII letters only: other characters never reach a code.
QString AsciiLower(QStringView letters) {
  QString lower;
  lower.reserve(letters.size());
  for (const QChar c : letters) {
    // Upper and lower case letters lie 32 apart in ASCII: 'D' is 68 and 'd' is 100.
    lower += (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ? QChar(c.unicode() + 32) : c;
  }
  return lower;
}

// Only the text is lowered, so the prefix has to be given in lower case.
bool StartsWithIgnoringAsciiCase(QStringView text, QLatin1String prefix) {
  return text.size() >= prefix.size() && AsciiLower(text.left(prefix.size())) == QString(prefix);
}

bool EndsWithIgnoringAsciiCase(QStringView text, QLatin1String suffix) {
  return text.size() >= suffix.size() && AsciiLower(text.right(suffix.size())) == QString(suffix);
}

// Two letters, optionally a hyphen and three letters.
bool IsCodeShape(QStringView name) {
  if (name.size() == 2) return AllAsciiLetters(name);
  // In "gb-eng" the length is 6, the hyphen is at index 2 and the three letters start at index 3.
  return name.size() == 6 && AllAsciiLetters(name.left(2)) && name[2] == QLatin1Char('-') &&
         AllAsciiLetters(name.mid(3));
}

// Rule 1: exactly two regional indicator symbols.
std::optional<QString> FromRegionalIndicators(const QString& flag) {
  // Each symbol takes two UTF-16 units, so a flag has a QString size of 4 but only 2 code points.
  const QList<uint> points = flag.toUcs4();
  if (points.size() != 2) return std::nullopt;
  QString code;
  for (const uint point : points) {
    if (point < kFirstRegionalIndicator || point > kLastRegionalIndicator) return std::nullopt;
    // For the German flag, 0x1F1E9 is 3 past the first indicator and gives 'd', and 0x1F1EA is 4
    // past it and gives 'e'.
    code += QChar(static_cast<char16_t>(u'a' + (point - kFirstRegionalIndicator)));
  }
  return code;
}

// Rule 2: "[assets/flags/]<code>.png", ignoring the case of its letters.
std::optional<QString> FromAssetName(const QString& flag) {
  QStringView name(flag);
  // "assets/flags/GB-ENG.PNG" loses its suffix, then its prefix, and the remaining "GB-ENG"
  // becomes "gb-eng". With some other folder in front, a slash remains and the shape check rejects
  // the name.
  if (!EndsWithIgnoringAsciiCase(name, QLatin1String(kAssetSuffix))) return std::nullopt;
  name.chop(QLatin1String(kAssetSuffix).size());
  if (StartsWithIgnoringAsciiCase(name, QLatin1String(kAssetPrefix))) {
    name = name.mid(QLatin1String(kAssetPrefix).size());
  }
  if (!IsCodeShape(name)) return std::nullopt;
  return AsciiLower(name);
}

// Rule 3: a two-letter code.
std::optional<QString> FromTwoLetters(const QString& text) {
  if (text.size() != 2 || !AllAsciiLetters(text)) return std::nullopt;
  const QString code = AsciiLower(text);
  return code == QLatin1String(kUkCode) ? QString::fromLatin1(kGbCode) : code;
}

// Rule 4: a country name of the table.
std::optional<QString> FromCountryName(const QString& country) {
  // Lowers all letters, not just the ASCII ones, so that "TÜRKIYE" finds its entry.
  const QString name = country.toLower();
  for (const auto& [known, code] : kCountryCodeByName) {
    if (name == QString::fromUtf8(known)) return QString::fromLatin1(code);
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> CountryFlagResolver::countryCode(const QString& flag,
                                                        const QString& country) {
  const QString trimmedFlag = flag.trimmed();
  const QString trimmedCountry = country.trimmed();
  if (auto code = FromRegionalIndicators(trimmedFlag)) return code;
  if (auto code = FromAssetName(trimmedFlag)) return code;
  // A flag of "us" with the country "Germany" therefore gives "us"; the country is looked at only
  // when the flag matches no rule.
  if (auto code = FromTwoLetters(trimmedFlag)) return code;
  if (auto code = FromTwoLetters(trimmedCountry)) return code;
  return FromCountryName(trimmedCountry);
}

QString CountryFlagResolver::assetPath(const QString& code) {
  // "DE" is refused and "de" gives "assets/flags/de.png". An empty code passes this test but fails
  // the shape check.
  const bool lowerCase = code == AsciiLower(code);
  if (!lowerCase || !IsCodeShape(code)) return QString();
  return QLatin1String(kAssetPrefix) + code + QLatin1String(kAssetSuffix);
}

}  // namespace tovi::app
