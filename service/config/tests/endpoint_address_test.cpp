/*
 * Runs the resolver against a scripted lookup that records its hint, waits and cancellation, so
 * that timing rules can be checked as data. The cases go from literals through successful and
 * failing lookups to the timeout. The last test uses the machine's own resolver instead.
 */
#include "tovi/service/endpoint_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tovi/os/fake/fake_name_lookup.h"

namespace tovi::service {
namespace {

using os::fake::FakeAnswer;
using ::testing::ElementsAre;
using testing::ErrorOf;
using ::testing::IsEmpty;

TEST(EndpointAddressTest, LiteralsAreKeptWithoutALookup) {
  os::fake::FakeNameLookup lookup;
  for (const std::string literal : {"192.0.2.7", "2001:db8::1", "::1"}) {
    EXPECT_EQ(ResolveEndpointIPv4(literal, lookup), literal);
  }
  // No record means that the literal was returned before a lookup was started.
  EXPECT_THAT(lookup.Records(), IsEmpty());
}

TEST(EndpointAddressTest, AHostNameBecomesItsFirstIPv4Address) {
  os::fake::FakeNameLookup lookup;
  lookup.answers["vpn.tovi.example"] = FakeAnswer::Addresses({"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(ResolveEndpointIPv4("vpn.tovi.example", lookup), "192.0.2.1");
  const auto records = lookup.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].hint, std::chrono::milliseconds(3000));
  // One wait, and no cancellation below: a lookup that completes in time does not reach the cancel
  // branch.
  EXPECT_THAT(records[0].waits, ElementsAre(std::chrono::milliseconds(3500)));
  EXPECT_FALSE(records[0].cancelled);

  // Despite the helper's name this is a success: Start returns the success code instead of
  // "pending", so the address is read without a wait.
  FakeAnswer immediate = FakeAnswer::FailsAtStart(os::kErrorSuccess);
  immediate.addresses = {"198.51.100.4"};
  lookup.answers["cached.tovi.example"] = immediate;
  EXPECT_EQ(ResolveEndpointIPv4("cached.tovi.example", lookup), "198.51.100.4");
}

TEST(EndpointAddressTest, FailuresCarryTheResultCode) {
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  // The codes arrive by different ways: from the completed lookup, from Start itself, and from the
  // timeout branch. The empty address list shows that success without an address fails with code
  // 0.
  const Case cases[] = {
      {FakeAnswer::FailsWith(os::kWsaHostNotFound), "VPN endpoint DNS lookup failed. Error=11001"},
      {FakeAnswer::FailsAtStart(os::kWsaNoData), "VPN endpoint DNS lookup failed. Error=11004"},
      {FakeAnswer::FailsWith(os::kWsaTryAgain), "VPN endpoint DNS lookup failed. Error=11002"},
      {FakeAnswer::Addresses({}), "VPN endpoint DNS lookup failed. Error=0"},
      {FakeAnswer::NeverCompletes(), "VPN endpoint DNS lookup failed. Error=10060"},
  };
  for (const Case& c : cases) {
    os::fake::FakeNameLookup lookup;
    lookup.otherwise = c.answer;
    EXPECT_EQ(ErrorOf([&] { ResolveEndpointIPv4("vpn.tovi.example", lookup); }), c.error);
  }
}

TEST(EndpointAddressTest, ALookupThatOutlivesTheWaitIsCancelledAndAwaited) {
  os::fake::FakeNameLookup lookup;
  lookup.otherwise = FakeAnswer::NeverCompletes();
  EXPECT_EQ(ErrorOf([&] { ResolveEndpointIPv4("slow.tovi.example", lookup); }),
            "VPN endpoint DNS lookup failed. Error=10060");
  const auto records = lookup.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].cancelled);
  // The order matters: first the bounded wait, then the unbounded one that follows the
  // cancellation.
  EXPECT_THAT(records[0].waits, ElementsAre(std::chrono::milliseconds(3500), os::kWaitForever));
}

TEST(EndpointAddressTest, NoEventNoLookup) {
  os::fake::FakeNameLookup lookup;
  lookup.createError = os::kErrorNotEnoughMemory;
  EXPECT_EQ(ErrorOf([&] { ResolveEndpointIPv4("vpn.tovi.example", lookup); }),
            "Cannot create DNS lookup event");
  // The same broken lookup still serves a literal, because the literal check comes before the
  // event is created.
  EXPECT_EQ(ResolveEndpointIPv4("192.0.2.9", lookup), "192.0.2.9");
}

TEST(EndpointAddressTest, IllFormedTextIsRefused) {
  os::fake::FakeNameLookup lookup;
  // 0xC3 opens a two-byte UTF-8 sequence, and the '.' after it is not a continuation byte.
  EXPECT_EQ(ErrorOf([&] { ResolveEndpointIPv4("vpn\xC3.example", lookup); }), "Invalid UTF-8 text");
  EXPECT_THAT(lookup.Records(), IsEmpty());
}

// Takes the default argument, so the result depends on the machine mapping localhost to 127.0.0.1.
TEST(EndpointAddressTest, TheMachinesResolverAnswersForLocalhost) {
  EXPECT_EQ(ResolveEndpointIPv4("localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveEndpointIPv4("127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace tovi::service
