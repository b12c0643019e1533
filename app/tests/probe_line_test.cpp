// Probe lines are cut to the 512 UTF-8 bytes the service takes, never inside a character.
#include "services/probe_line.h"

#include <gtest/gtest.h>

namespace tovi::app {
namespace {

// Runs a table of lines through ProbeLine::fit and compares each result with the exact text
// expected, so cutting too early fails as surely as cutting too late. Rows sit on either side of
// the limit: 510 letters plus a two-byte character make 512 and stay whole, while 511 letters plus
// the same character would make 513 and lose all of it.
TEST(ProbeLineTest, CutsToTheServiceLimitOnCharacterBoundaries) {
  const QString two = QString::fromUtf8("\xC3\xA9");           // é, 2 bytes
  const QString three = QString::fromUtf8("\xE2\x82\xAC");     // €, 3 bytes
  const QString four = QString::fromUtf8("\xF0\x9F\x98\x80");  // 😀, 4 bytes, two units
  const QChar lone(char16_t(0xD83D));                          // sent as U+FFFD, 3 bytes
  const struct {
    const char* name;
    QString line;
    QString fitted;
  } cases[] = {
      {"short", "stage=complete durationMs=12", "stage=complete durationMs=12"},
      {"ASCII at the limit", QString(512, 'a'), QString(512, 'a')},
      {"ASCII over the limit", QString(513, 'a'), QString(512, 'a')},
      {"two-byte character ending at 512", QString(510, 'a') + two + "b", QString(510, 'a') + two},
      {"two-byte character across 512", QString(511, 'a') + two, QString(511, 'a')},
      {"three-byte character across 512", QString(510, 'a') + three, QString(510, 'a')},
      {"four-byte character across 512", QString(509, 'a') + four + "b", QString(509, 'a')},
      {"four-byte character ending at 512", QString(508, 'a') + four + "b",
       QString(508, 'a') + four},
      {"lone surrogate across 512", QString(510, 'a') + lone, QString(510, 'a')},
      {"lone surrogate ending at 512", QString(509, 'a') + lone + "b", QString(509, 'a') + lone},
      {"all multi-byte", QString(300, QChar(0x20AC)), QString(170, QChar(0x20AC))},
  };
  // The last row holds 300 three-byte characters, 900 bytes; 170 of them take 510, and one more
  // would reach 513.
  for (const auto& c : cases) {
    const QString fitted = ProbeLine::fit(c.line);
    EXPECT_EQ(fitted, c.fitted) << c.name;
    // Measured after encoding, since QString::size() counts UTF-16 units.
    EXPECT_LE(fitted.toUtf8().size(), 512) << c.name;
  }
}

}  // namespace
}  // namespace tovi::app
