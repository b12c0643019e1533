// The stored-value scrambler: vectors computed outside the project with the default key.
#include "utils/security_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "exceptions/format_error.h"

namespace tovi::app {
namespace {

// Pins the stored form of scrambled values: the prefix ENC1: followed by the Base64 of the UTF-8
// bytes XORed with a repeating key. Fixed vectors hold the encoder to that form, and tables of
// malformed input separate the strict decodeWithKey, which throws FormatError, from
// decodeNullable, which falls back to plain or empty text. Changing the key or the form would make
// values already stored unreadable.
constexpr char kDefaultKey[] = "t0v1-c0nn3ct:st0r3d-v4lu3s-scr4mbl3r!";

TEST(SecurityKeyTest, RoundTripsAndKnownVectors) {
  // Stops the test at once, because with another build key the vectors for non-empty values could
  // not match.
  ASSERT_EQ(SecurityKey::kBuildKey, kDefaultKey) << "the vectors are for the default key";
  struct Case {
    QString value;
    QString encoded;
  };
  // Worked through for "full": bytes 66 75 6c 6c XORed with the first four key bytes give 12 45 1a
  // 5d, whose Base64 is EkUaXQ==.
  const std::vector<Case> cases = {
      {QString(), QStringLiteral("ENC1:")},
      {QStringLiteral("full"), QStringLiteral("ENC1:EkUaXQ==")},
      {QStringLiteral("partial"), QStringLiteral("ENC1:BFEERUQCXA==")},
      {QStringLiteral("windows_machine_id"), QStringLiteral("ENC1:A1kYVUIUQzEDUgAcUx0RbxtX")},
      {QString::fromUtf8("Ω ünïcødé ✓"), QStringLiteral("ENC1:uplW8pEN88EN8NsQ+dpU0u6g")},
      // Longer than the key: the key wraps at its 37th byte.
      {QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz0123"),
       QStringLiteral("ENC1:RAFEAhlWBllWCgIWWRcRVhVbDUcdWAEbXANcARAGQRsVFEoIEUUCRQ==")},
  };
  for (const Case& c : cases) {
    const QString encoded = SecurityKey::encodeWithKey(c.value);
    EXPECT_EQ(encoded, c.encoded) << c.value.toStdString();
    const auto bytes = static_cast<double>(c.value.toUtf8().size());
    // Five characters of prefix, then four for each started group of three bytes: "full" has 4
    // bytes, so 5 + 4 * 2 = 13.
    EXPECT_EQ(encoded.size(), 5 + 4 * static_cast<int>(std::ceil(bytes / 3)));
    EXPECT_EQ(SecurityKey::decodeWithKey(encoded), c.value);
    EXPECT_EQ(SecurityKey::decodeNullable(encoded), c.value);
  }
}

TEST(SecurityKeyTest, StrictDecodeFailsWhereTheFormIsWrong) {
  struct Case {
    const char* stored;
    const char* error;
    // Without the exact prefix, after trimming, the text comes back as it is; with the prefix but
    // a bad body the result is empty.
    const char* tolerant;  // what the tolerant decode gives instead
  };
  // In the last row lqw= holds 96 ac, which the key turns into e2 9c, the first two bytes of a
  // three-byte UTF-8 sequence.
  const std::vector<Case> cases = {
      {"full", "The stored value is not encoded.", "full"},
      {" ENC1:EkUaXQ==", "The stored value is not encoded.", "full"},
      {"enc1:EkUaXQ==", "The stored value is not encoded.", "enc1:EkUaXQ=="},
      {"ENC1:EkUaXQ", "The stored value is not valid Base64.", ""},     // padding missing
      {"ENC1:EkU@XQ==", "The stored value is not valid Base64.", ""},   // outside the alphabet
      {"ENC1:EkUa XQ==", "The stored value is not valid Base64.", ""},  // Qt would skip it
      {"ENC1:Ek=aXQ==", "The stored value is not valid Base64.", ""},   // padding inside
      {"ENC1:EkUaXQ===", "The stored value is not valid Base64.", ""},
      {"ENC1:iw==", "The stored value is not valid UTF-8.", ""},  // a lone 0xff
      {"ENC1:lqw=", "The stored value is not valid UTF-8.", ""},  // a cut sequence
  };
  for (const Case& c : cases) {
    try {
      const QString decoded = SecurityKey::decodeWithKey(QString::fromUtf8(c.stored));
      ADD_FAILURE() << c.stored << " decoded to " << decoded.toStdString();
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.stored;
    }
    EXPECT_EQ(SecurityKey::decodeNullable(QString::fromUtf8(c.stored)),
              QString::fromUtf8(c.tolerant))
        << c.stored;
  }
  // Empty input is the one value without a prefix that the strict decode accepts here.
  EXPECT_EQ(SecurityKey::decodeWithKey(QString()), QString());
  EXPECT_EQ(SecurityKey::decodeWithKey(QStringLiteral("ENC1:")), QString());
}

TEST(SecurityKeyTest, TolerantDecode) {
  struct Case {
    std::optional<QString> stored;
    QString decoded;
  };
  const std::vector<Case> cases = {
      {std::nullopt, QString()},
      {QStringLiteral("   "), QString()},
      {QStringLiteral("ENC1:"), QString()},
      {QStringLiteral("  legacy value \n"), QStringLiteral("legacy value")},
      {QStringLiteral("  ENC1:EkUaXQ==  "), QStringLiteral("full")},
      {QStringLiteral("ENC1:not base64!"), QString()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecurityKey::decodeNullable(c.stored), c.decoded)
        << c.stored.value_or("none").toStdString();
  }
}

TEST(SecurityKeyTest, ValueOfAnotherKeyReadsAsOtherText) {
  // Why readers check the shape of what they read back: another key gives printable junk.
  const QString foreign =
      SecurityKey::encodeWithKey(QStringLiteral("full"), "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Undoing this with the default key gives the bytes 48 1f 40 07: valid UTF-8, so neither form
  // check can notice the wrong key.
  EXPECT_EQ(foreign, QStringLiteral("ENC1:PC82Ng=="));
  const QString junk = SecurityKey::decodeNullable(foreign);
  EXPECT_FALSE(junk.isEmpty());
  EXPECT_NE(junk, QStringLiteral("full"));
}

}  // namespace
}  // namespace tovi::app
