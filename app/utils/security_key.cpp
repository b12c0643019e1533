#include "utils/security_key.h"

#include <QByteArray>

#include <utility>

#include "exceptions/format_error.h"
#include "utils/strict_utf8.h"

namespace tovi::app {
namespace {

constexpr char kPrefix[] = "ENC1:";
constexpr std::size_t kKeyLength = 37;
constexpr char kNotEncoded[] = "The stored value is not encoded.";
constexpr char kBadBase64[] = "The stored value is not valid Base64.";
constexpr char kBadUtf8[] = "The stored value is not valid UTF-8.";

// The key is pasted into a string literal: a quote or a backslash in the setting would change
// the literal (or break it), and a byte outside printable ASCII is not a key character.
constexpr bool IsKeyText(std::string_view key) {
  if (key.size() != kKeyLength) return false;
  for (const char c : key) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}
static_assert(SecurityKey::kBuildKey.size() == kKeyLength,
              "TOVI_SCRAMBLER_KEY must have 37 characters");
static_assert(IsKeyText(SecurityKey::kBuildKey),
              "TOVI_SCRAMBLER_KEY must be printable ASCII without a quote or a backslash");

// Through the bytes' own pointer with the key's place counted along: a stored server list is
// megabytes, and indexing the array checks for sharing at every byte.
QByteArray Scramble(QByteArray bytes, std::string_view key) {
  char* const data = bytes.data();
  const qsizetype size = bytes.size();
  std::size_t place = 0;
  for (qsizetype i = 0; i < size; ++i) {
    data[i] = static_cast<char>(data[i] ^ key[place]);
    if (++place == key.size()) place = 0;
  }
  return bytes;
}

// Standard Base64 only: the standard alphabet, a length that is a multiple of 4, at most two
// "=" and only at the end. Qt's own decoder skips what it does not know.
bool IsStrictBase64(const QByteArray& text) {
  if (text.size() % 4 != 0) return false;
  qsizetype padding = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return false;
  }
  return padding <= 2;
}

// The bytes behind the Base64 text after the prefix.
QByteArray Unscramble(const QByteArray& base64, std::string_view key) {
  if (base64.isEmpty()) return QByteArray();
  if (!IsStrictBase64(base64)) throw FormatError(kBadBase64);
  const auto decoded =
      QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw FormatError(kBadBase64);
  return Scramble(std::move(*decoded), key);
}

}  // namespace

QString SecurityKey::encodeWithKey(const QString& value, std::string_view key) {
  if (value.isEmpty()) return QString::fromLatin1(kPrefix);
  return QString::fromLatin1(kPrefix) +
         QString::fromLatin1(Scramble(value.toUtf8(), key).toBase64());
}

QString SecurityKey::decodeWithKey(const QString& value, std::string_view key) {
  if (value.isEmpty()) return QString();
  if (!value.startsWith(QLatin1String(kPrefix))) throw FormatError(kNotEncoded);
  const QString rest = value.mid(static_cast<qsizetype>(sizeof(kPrefix) - 1));
  if (rest.isEmpty()) return QString();
  const QByteArray base64 = rest.toLatin1();
  if (QString::fromLatin1(base64) != rest) throw FormatError(kBadBase64);
  std::optional<QString> text = decodeUtf8Strict(Unscramble(base64, key));
  if (!text) throw FormatError(kBadUtf8);
  return *text;
}

QByteArray SecurityKey::encodeBytes(const QByteArray& utf8, std::string_view key) {
  if (utf8.isEmpty()) return QByteArray(kPrefix);
  return QByteArray(kPrefix) + Scramble(utf8, key).toBase64();
}

QByteArray SecurityKey::decodeBytes(const QByteArray& value, std::string_view key) {
  if (value.isEmpty()) return QByteArray();
  if (!value.startsWith(kPrefix)) throw FormatError(kNotEncoded);
  return Unscramble(value.mid(static_cast<qsizetype>(sizeof(kPrefix) - 1)), key);
}

QString SecurityKey::decodeNullable(const std::optional<QString>& value, std::string_view key) {
  if (!value) return QString();
  const QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return QString();
  if (!trimmed.startsWith(QLatin1String(kPrefix))) return trimmed;
  try {
    return decodeWithKey(trimmed, key);
  } catch (const FormatError&) {
    return QString();
  }
}

}  // namespace tovi::app
