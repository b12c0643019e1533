// The stored-value scrambler: "ENC1:" and the Base64 text of the value's UTF-8 bytes combined
// by exclusive-or with a repeating key. The key ships inside the program, so this is
// obfuscation of plain preferences, never protection: credentials (tokens, both proxy-core
// client ids) go to the encrypted store and never through here.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

#include "tovi/app/build_settings.h"

namespace tovi::app {

class SecurityKey {
 public:
  static constexpr std::string_view kBuildKey = build::kScramblerKey;

  static QString encodeWithKey(const QString& value, std::string_view key = kBuildKey);
  // Strict: throws FormatError for a value without the prefix, invalid Base64 or bytes that
  // are not UTF-8.
  static QString decodeWithKey(const QString& value, std::string_view key = kBuildKey);
  // The same on bytes, for long values (a stored list) that need no text form: UTF-8 in, the
  // scrambled ASCII out, and back. The decoding throws FormatError as above, but leaves the
  // UTF-8 check to the reader of the bytes.
  static QByteArray encodeBytes(const QByteArray& utf8, std::string_view key = kBuildKey);
  static QByteArray decodeBytes(const QByteArray& value, std::string_view key = kBuildKey);
  // Tolerant, never fails: a plain value (from an earlier version) comes back trimmed, a value
  // that cannot be unscrambled comes back empty.
  static QString decodeNullable(const std::optional<QString>& value,
                                std::string_view key = kBuildKey);
};

}  // namespace tovi::app
