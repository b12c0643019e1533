/*
 * Pins the exact bytes of the compact JSON writer, its refusal of invalid UTF-8, and the bracket
 * count that limits nesting.
 */
#include "tovi/common/compact_json.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(CompactJsonTest, SortsKeysByBytesWithoutBlanksAndKeepsUtf8) {
  const auto value = nlohmann::json::parse(
      R"({ "b": 1, "\u00e9": true, "B": [1, 2, {"d": null, "c": "caf\u00e9"}], "a": 0.5 })");
  EXPECT_EQ(DumpCompactJson(value),
            "{\"B\":[1,2,{\"c\":\"caf\xC3\xA9\",\"d\":null}],\"a\":0.5,\"b\":1,\"\xC3\xA9\":true}");
}

TEST(CompactJsonTest, RefusesInvalidUtf8WithTheLibrarysTypeError) {
  // A lead byte with nothing after it. Building the value succeeds; the error comes when it is
  // written.
  const nlohmann::json value = {{"text", std::string("\xC3")}};
  try {
    DumpCompactJson(value);
    FAIL() << "invalid UTF-8 was written";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_EQ(error.id, 316);
  }
}

TEST(CompactJsonTest, NestingIsCountedOutsideStringsOnly) {
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const struct {
    std::string text;
    bool tooDeep;
  } cases[] = {
      {nested(kMaxJsonDepth), false},
      {nested(kMaxJsonDepth + 1), true},
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", false},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", true},
      // Brackets in strings, also after an escaped quote, are text.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", false},
      // Siblings do not add up.
      {"[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", false},
      // Not JSON at all: only the brackets count.
      {std::string(kMaxJsonDepth + 1, '{'), true},
  };
  // Exactly kMaxJsonDepth levels pass and one more fails; an object around an array counts as a
  // level too.
  for (const auto& c : cases) EXPECT_EQ(NestsDeeperThan(c.text), c.tooDeep) << c.text;
}

}  // namespace
}  // namespace tovi
