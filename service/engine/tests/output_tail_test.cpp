#include "output_tail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tovi/common/utf.h"
#include "tovi/os/fake/temp_dir.h"

namespace tovi::service {
namespace {

TEST(MakeValidUtf8Test, KeepsValidTextAndReplacesTheRest) {
  const struct {
    std::string bytes;
    bool cut;
    std::string text;
  } cases[] = {
      {"plain\r\nlines\n", false, "plain\r\nlines\n"},
      {"\xD0\xBA\xE9\x80\xA3\xF0\x9F\x98\x80", false, "\xD0\xBA\xE9\x80\xA3\xF0\x9F\x98\x80"},
      // A character cut at the start loses its remaining bytes.
      {"\xBA"
       "ab",
       true, "ab"},
      {"\x80\xA3"
       "ab",
       true, "ab"},
      {"\x9F\x98\x80"
       "ab",
       true, "ab"},
      // Uncut, the same bytes are ill-formed.
      {"\xBA"
       "ab",
       false,
       "\xEF\xBF\xBD"
       "ab"},
      // At most one character's continuation bytes are dropped.
      {"\x80\x80\x80\x80"
       "a",
       true,
       "\xEF\xBF\xBD"
       "a"},
      // A character cut at the end, overlong forms, surrogates, values past U+10FFFF.
      {"ab\xE9\x80", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string text = MakeValidUtf8(c.bytes, c.cut);
    EXPECT_EQ(text, c.text);
    EXPECT_NO_THROW(ToUtf16(text));
  }
}

TEST(ReadOutputTailTest, TakesTheLastBytesOfTheFile) {
  os::fake::TempDir folder;
  const auto path = folder.Path() / "xray_runtime_error.log";
  const std::string ascii = [] {
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i) + "\r\n";
    text.resize(20000);
    return text;
  }();
  // Two-byte characters laid so that byte 20000 - 8192 is the second byte of one.
  const std::string cut = std::string(11807, 'a') + "\xD0\xBA" + std::string(8191, 'b');
  const struct {
    std::string content;
    std::string tail;
  } cases[] = {
      {ascii, ascii.substr(20000 - 8192)},
      {cut, std::string(8191, 'b')},
      {std::string(8192, 'c'), std::string(8192, 'c')},
      {"short\n", "short\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadOutputTail(path, 8192), c.tail);
  }
  EXPECT_EQ(ReadOutputTail(folder.Path() / "missing.log", 8192), "");
}

}  // namespace
}  // namespace tovi::service
