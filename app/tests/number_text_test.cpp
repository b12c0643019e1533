// Number texts stay ASCII with "." under a Persian default locale, round halves of the exact
// value away from zero, and never convert a huge or non-finite value to an integer.
#include "utils/number_text.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace tovi::app {
namespace {

// Compares the number helpers' results with literal expected values, both for numbers written as
// text and for doubles turned into qint64. The fixture changes the process-wide default locale
// before each test and sets the C locale after it, so a helper that leaned on the default locale
// would show other digits. fixedText runs mainly through a table of cases, one test per row, while
// the padding, truncating and saturating helpers are checked directly.
class NumberTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
    // The locale would write other digits: the table below would catch a QLocale use.
    ASSERT_NE(QLocale().toString(1.5, 'f', 2), QStringLiteral("1.50"));
  }
  // Runs even when the assertion in SetUp fails, so the Persian default does not leak into later
  // tests of the same process.
  void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FixedCase; without it a failing case is printed as raw bytes.
void PrintTo(const FixedCase& fixed, std::ostream* out) {
  *out << fixed.value << " with " << fixed.decimals;
}

class FixedTextTest : public NumberTextTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedTextTest, Writes) {
  EXPECT_EQ(fixedText(GetParam().value, GetParam().decimals), QLatin1String(GetParam().text))
      << GetParam().value << " with " << GetParam().decimals;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The stored double decides, not the decimal in the source: 1.125 is exact, a true half, and gives
// 1.13, while 1.005 is stored slightly below its half and gives 1.00. A result that rounds to zero
// loses its minus sign, and a negative count of decimals acts as 0, so 1.5 with -3 gives 2.
INSTANTIATE_TEST_SUITE_P(
    Values, FixedTextTest,
    ::testing::Values(
        FixedCase{0.0, 2, "0.00"}, FixedCase{1.5, 2, "1.50"}, FixedCase{1023.0, 0, "1023"},
        FixedCase{1073950.0 / 1048576.0, 2, "1.02"}, FixedCase{1024.0, 2, "1024.00"},
        // Halves away from zero, on the exact binary value.
        FixedCase{0.5, 0, "1"}, FixedCase{2.5, 0, "3"}, FixedCase{-2.5, 0, "-3"},
        FixedCase{1.125, 2, "1.13"}, FixedCase{1152.0 / 1024.0, 2, "1.13"},
        FixedCase{1.005, 2, "1.00"}, FixedCase{0.995, 2, "0.99"},
        // A digit just below a half is not rounded twice.
        FixedCase{0.1249999999, 2, "0.12"},
        // Carries.
        FixedCase{0.999, 2, "1.00"}, FixedCase{99.999, 2, "100.00"}, FixedCase{9.5, 0, "10"},
        FixedCase{-0.001, 2, "0.00"}, FixedCase{-0.0, 2, "0.00"}, FixedCase{-1.25, 1, "-1.3"},
        FixedCase{std::numeric_limits<double>::denorm_min(), 20, "0.00000000000000000000"},
        FixedCase{1.5, -3, "2"},
        // Non-finite values are written as 0.
        FixedCase{std::nan(""), 2, "0.00"}, FixedCase{kInfinity, 2, "0.00"},
        FixedCase{-kInfinity, 0, "0"}));

TEST_F(NumberTextTest, HugeValuesAreWrittenInFull) {
  const QString huge = fixedText(1e300, 2);
  // 1e300 has 301 digits before the point; the point and two decimals add 3.
  EXPECT_EQ(huge.size(), 301 + 3);
  EXPECT_TRUE(huge.startsWith(QStringLiteral("1000000000000000052504760255204420248704")));
  EXPECT_TRUE(huge.endsWith(QStringLiteral(".00")));
  EXPECT_EQ(fixedText(std::numeric_limits<double>::max(), 2).size(), 309 + 3);
}

TEST_F(NumberTextTest, WholeAndPadded) {
  EXPECT_EQ(wholeText(0), QStringLiteral("0"));
  EXPECT_EQ(wholeText(1073950), QStringLiteral("1073950"));
  // The minimum has no positive counterpart in qint64, so negating it before writing would
  // overflow.
  EXPECT_EQ(wholeText(std::numeric_limits<qint64>::min()), QStringLiteral("-9223372036854775808"));
  EXPECT_EQ(wholeText(std::numeric_limits<qint64>::max()), QStringLiteral("9223372036854775807"));
  EXPECT_EQ(paddedText(7, 2), QStringLiteral("07"));
  EXPECT_EQ(paddedText(0, 2), QStringLiteral("00"));
  EXPECT_EQ(paddedText(2024, 4), QStringLiteral("2024"));
  EXPECT_EQ(paddedText(5, 4), QStringLiteral("0005"));
  EXPECT_EQ(paddedText(123, 2), QStringLiteral("123"));
  // The width counts digits only: the minus sign comes on top of the three.
  EXPECT_EQ(paddedText(-5, 3), QStringLiteral("-005"));
}

TEST_F(NumberTextTest, TruncatedWholeRefusesWhatHasNoInteger) {
  // The largest double below 2^63: doubles there lie 1024 apart.
  constexpr double kBelowTwoToThe63 = 9223372036854774784.0;
  EXPECT_EQ(truncatedWhole(1.9), 1);
  EXPECT_EQ(truncatedWhole(-1.9), -1);
  EXPECT_EQ(truncatedWhole(21480000.0), 21480000);
  EXPECT_EQ(truncatedWhole(kBelowTwoToThe63), static_cast<qint64>(kBelowTwoToThe63));
  // -2^63 is exactly the smallest qint64, so it is accepted although +2^63 is not.
  EXPECT_EQ(truncatedWhole(-9223372036854775808.0), std::numeric_limits<qint64>::min());
  EXPECT_EQ(truncatedWhole(9223372036854775807.0), std::nullopt);  // that is 2^63 as a double
  EXPECT_EQ(truncatedWhole(-1e19), std::nullopt);
  EXPECT_EQ(truncatedWhole(1e300), std::nullopt);
  EXPECT_EQ(truncatedWhole(std::nan("")), std::nullopt);
  EXPECT_EQ(truncatedWhole(kInfinity), std::nullopt);
  EXPECT_EQ(truncatedWhole(-kInfinity), std::nullopt);
}

TEST_F(NumberTextTest, SaturatedWholeHoldsTheRangesEnds) {
  EXPECT_EQ(saturatedWhole(-1.9), -1);
  EXPECT_EQ(saturatedWhole(-9223372036854775808.0), std::numeric_limits<qint64>::min());
  // The same 2^63 that truncatedWhole refuses is clamped here; only NaN and the infinities still
  // give no value.
  EXPECT_EQ(saturatedWhole(9223372036854775807.0), std::numeric_limits<qint64>::max());
  EXPECT_EQ(saturatedWhole(1e300), std::numeric_limits<qint64>::max());
  EXPECT_EQ(saturatedWhole(-1e19), std::numeric_limits<qint64>::min());
  EXPECT_EQ(saturatedWhole(std::nan("")), std::nullopt);
  EXPECT_EQ(saturatedWhole(kInfinity), std::nullopt);
}

}  // namespace
}  // namespace tovi::app
