// The machine's resolver, asked only for names that resolve locally and for literals.
#include "tovi/os/name_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tovi::os {
namespace {

using namespace std::chrono_literals;

// Each lookup is a table row, and a failed check prints the row's text.
TEST(NameLookupTest, RecognisesAddressLiteralsByTheSystemsRules) {
  struct Case {
    // A std::string with an explicit length keeps bytes past a NUL: 9 for the address, 1 for the
    // NUL and 12 for the rest make the 22 of the last row.
    std::string text;
    bool literal;
  };
  const Case cases[] = {
      {"192.0.2.1", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:192.0.2.1", true},
      {"192.0.2", false},
      {"192.0.2.256", false},
      {"localhost", false},
      {"vpn.example", false},
      {"", false},
      {std::string("192.0.2.1\0evil.example", 22), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemNameLookup().IsAddressLiteral(c.text), c.literal) << c.text;
  }
}

TEST(NameLookupTest, LooksUpLocalhostAsynchronously) {
  std::unique_ptr<IPv4Lookup> lookup;
  ASSERT_EQ(SystemNameLookup().CreateIPv4Lookup(lookup), kErrorSuccess);
  ASSERT_TRUE(lookup);
  WinError code = lookup->Start("localhost", 3000ms);
  // A lookup may finish inside Start; only a pending one is waited for, and its final code then
  // replaces the pending one.
  if (code == kErrorIoPending) {
    // Waits 500 ms beyond the lookup's own 3000 ms limit, so an expiry there can show as a code
    // and not as a failed wait.
    ASSERT_TRUE(lookup->Wait(3500ms));
    code = lookup->OverlappedResult();
  }
  ASSERT_EQ(code, kErrorSuccess);
  EXPECT_EQ(lookup->FirstAddress(), "127.0.0.1");
}

TEST(NameLookupTest, ALookupDroppedWhileRunningIsCancelledAndAwaited) {
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<IPv4Lookup> lookup;
    ASSERT_EQ(SystemNameLookup().CreateIPv4Lookup(lookup), kErrorSuccess);
    const WinError code = lookup->Start("localhost", 3000ms);
    EXPECT_TRUE(code == kErrorIoPending || code == kErrorSuccess) << code;
    // Even rounds cancel first; odd rounds leave everything to the destructor at the end of the
    // loop body.
    if (i % 2 == 0) lookup->Cancel();
  }
}

TEST(NameLookupTest, ANameWithANulInsideIsNoHost) {
  std::unique_ptr<IPv4Lookup> lookup;
  ASSERT_EQ(SystemNameLookup().CreateIPv4Lookup(lookup), kErrorSuccess);
  EXPECT_EQ(lookup->Start(std::string("localhost\0.evil.example", 23), 3000ms), kWsaHostNotFound);
  EXPECT_EQ(lookup->FirstAddress(), std::nullopt);
}

}  // namespace
}  // namespace tovi::os
