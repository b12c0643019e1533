/*
 * Checks the UTF conversions with texts at the edges of each encoded length, and with ill-formed
 * input that must throw a fixed message. The last test covers Utf8Text, which repairs what is
 * assigned to it, so that the text can later be written as JSON.
 */
#include "tovi/common/utf.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tovi/common/compact_json.h"
#include "tovi/common/utf8_text.h"

namespace tovi {
namespace {

// One text in both encodings; each test case is converted in both directions.
struct RoundTrip {
  std::string utf8;
  std::u16string utf16;
};

TEST(UtfTest, ConvertsBothWays) {
  // Covers one to four bytes per character, including the last code point before surrogate pairs
  // and the last one of all. The text with a zero byte needs an explicit length, or the literal
  // would end there.
  const RoundTrip cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(UtfTest, RefusesIllFormedUtf8) {
  // Valid characters ahead of the bad bytes do not help: the whole conversion is refused.
  const std::string cases[] = {
      "\xC3",              // lone lead byte
      "a\xE2\x82",         // truncated
      "\x80",              // lone continuation
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // encoded surrogate
      "\xF0\x8F\xBF\xBF",  // overlong
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "ok\xC3(",  // bad continuation
  };
  for (const auto& c : cases) {
    try {
      ToUtf16(c);
      // Prints the bytes in escaped form, since they are not valid text.
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid UTF-8 text");
    }
  }
}

TEST(UtfTest, RefusesUnpairedSurrogates) {
  // A lone high half, a lone low half, a high half at the end, and a pair in the wrong order.
  const std::u16string cases[] = {u"\xD800", u"a\xDC00", u"x\xD83D", u"\xDE00\xD83D"};
  for (const auto& c : cases) {
    try {
      ToUtf8(c);
      ADD_FAILURE() << "accepted a lone surrogate";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid Unicode text");
    }
  }
}

TEST(Utf8TextTest, KeepsEveryStoredTextWritable) {
  Utf8Text text;
  // An exception's text that quotes the first byte of a two-byte character.
  text = "last read: '\xC3'";
  EXPECT_EQ(static_cast<const std::string&>(text), "last read: '\xEF\xBF\xBD'");
  // The JSON writer throws on a bare C3, so this passes only because the assignment repaired the
  // text.
  EXPECT_EQ(DumpCompactJson(nlohmann::json(static_cast<const std::string&>(text))),
            "\"last read: '\xEF\xBF\xBD'\"");
  text = std::string("\xC3\xA9 stays");
  EXPECT_EQ(std::string_view(text), "\xC3\xA9 stays");
  text.clear();
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace tovi
