// Reading the route helper's answer from the channel's result map, where every integer arrives
// as a 64-bit value and only a boolean true counts as true.
#include "services/helper_result.h"

#include <gtest/gtest.h>

#include <QVariantList>

namespace tovi::app {
namespace {

// Wraps the value as qlonglong, the 64-bit form a channel integer arrives in. A bare literal such
// as 1 or -2 in the table is stored as a 32-bit int instead, so the two spellings cover different
// variant types.
QVariant Long(qlonglong value) {
  return QVariant(value);
}

TEST(HelperResultTest, ReadsTheMap) {
  const struct {
    const char* name;
    QVariantMap map;
    bool ok;
    // Wide enough for the expected 4294967299, which is 2^32 + 3 and would become 3 if cut to 32
    // bits. The rows expect -1 where the key is absent or its value gives no whole number, while
    // 3.9 and -2.5 lose their fraction towards zero and give 3 and -2.
    qint64 exitCode;
    bool timedOut;
    QString message;
  } cases[] = {
      {"service success",
       {{"ok", true}, {"exitCode", Long(0)}, {"timedOut", false}, {"message", "routes set"}},
       true,
       0,
       false,
       "routes set"},
      {"core not running", {{"ok", false}, {"exitCode", Long(3)}}, false, 3, false, ""},
      {"ok as an integer 1", {{"ok", Long(1)}, {"exitCode", Long(0)}}, false, 0, false, ""},
      {"ok as a 32-bit 1", {{"ok", 1}}, false, -1, false, ""},
      {"ok as text", {{"ok", "true"}}, false, -1, false, ""},
      {"timedOut true", {{"timedOut", true}}, false, -1, true, ""},
      {"timedOut as an integer", {{"timedOut", Long(1)}}, false, -1, false, ""},
      // Beyond 32 bits: no narrowing turns it into the adapter's 3.
      {"exit code above 2^32", {{"exitCode", Long(4294967299LL)}}, false, 4294967299LL, false, ""},
      {"exit code as a 32-bit integer", {{"exitCode", -2}}, false, -2, false, ""},
      {"exit code with a fraction", {{"exitCode", 3.9}}, false, 3, false, ""},
      {"negative fraction", {{"exitCode", -2.5}}, false, -2, false, ""},
      {"exit code as text", {{"exitCode", " 3 "}}, false, 3, false, ""},
      {"exit code as a fraction's text", {{"exitCode", "3.5"}}, false, -1, false, ""},
      {"exit code as other text", {{"exitCode", "three"}}, false, -1, false, ""},
      {"exit code as a boolean", {{"exitCode", true}}, false, -1, false, ""},
      {"exit code as a list", {{"exitCode", QVariantList{Long(3)}}}, false, -1, false, ""},
      {"exit code null", {{"exitCode", QVariant()}}, false, -1, false, ""},
      {"nothing", {}, false, -1, false, ""},
      {"message as a number", {{"message", Long(5)}}, false, -1, false, "5"},
      {"message null", {{"message", QVariant()}}, false, -1, false, ""},
  };
  for (const auto& c : cases) {
    const HelperResult result = HelperResult::fromMap(c.map);
    // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the row's name
    // tells which one failed.
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(result.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
}

TEST(HelperResultTest, TextForm) {
  const HelperResult result = HelperResult::fromMap(
      {{"ok", false}, {"exitCode", Long(1)}, {"timedOut", true}, {"message", "m"}});
  // The whole string is compared, which also pins that the message "m" stays out of the text form.
  EXPECT_EQ(result.toString(), "HelperResult(ok=false, exitCode=1, timedOut=true)");
}

}  // namespace
}  // namespace tovi::app
