// The country code of a server's flag, from whatever the backend put into its `flag` and
// `country` fields: an emoji flag, a two-letter code, a flag image's file name, or only a
// country name. The code names the image "assets/flags/<code>.png" in the data folder; the path
// is made only from letters the rules matched, never from the backend's text itself.
#pragma once

#include <QString>

#include <optional>

namespace tovi::app {

class CountryFlagResolver {
 public:
  // A lower-case code (two letters, optionally a hyphen and three more), or none.
  static std::optional<QString> countryCode(const QString& flag, const QString& country);
  // "assets/flags/<code>.png" for a code of that shape; empty for anything else.
  static QString assetPath(const QString& code);
};

}  // namespace tovi::app
