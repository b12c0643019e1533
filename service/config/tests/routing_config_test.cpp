/*
 * Checks the first stage from its text interface: small configurations go in, and the returned
 * text is parsed again and compared by member. The shared fixtures hold a minimal proxy, a direct
 * outbound and the catch-all rule, and most cases vary one thing around them. The tests cover
 * refusals, allow-list detection, rule order, the DNS section, outbound order and the written
 * form.
 */
#include "tovi/service/routing_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace tovi::service {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::ErrorOf;
using ::testing::StartsWith;

const json kProxy = {{"tag", "proxy"}, {"protocol", "vless"}};
const json kDirect = {{"tag", "direct"}, {"protocol", "freedom"}};
// Three members with exactly this inbound list: the shape that the rewrite turns to "direct" in
// allow-list mode.
const json kCatchAll = {{"type", "field"}, {"inboundTag", {"tun-in"}}, {"outboundTag", "proxy"}};

// The default mode with no programs gives the plain rewrite: four service rules and no program
// rule.
json Rewrite(const json& config, const std::string& mode = "disallow",
             const std::vector<std::string>& apps = {}) {
  return json::parse(RewriteRoutingConfig(config.dump(), mode, apps));
}

// An outbound without a tag shows up as "-", so its position can be checked as well.
std::vector<std::string> Tags(const json& outbounds) {
  std::vector<std::string> tags;
  for (const json& outbound : outbounds) tags.push_back(outbound.value("tag", std::string("-")));
  return tags;
}

// The application's rules (after the service's four and the program rule) by outbound.
std::vector<json> RulesFrom(const json& document, size_t first) {
  // `first` is the number of service rules to skip: 4 without a program rule, 5 with one.
  const json& rules = document["routing"]["rules"];
  return std::vector<json>(rules.begin() + static_cast<std::ptrdiff_t>(first), rules.end());
}

TEST(RoutingConfigTest, RefusesWhatItCannotRoute) {
  struct Case {
    std::string config;
    std::string mode;
    std::vector<std::string> apps;
    std::string error;
  };
  const std::string proxy = kProxy.dump();
  // The first four cases fail on the outbounds themselves. A "dns-out" without a protocol reads as
  // empty and is refused like a wrong one. The lone proxy fails in allow-list mode because
  // "direct" is then the default. The 200 brackets must report the depth, although an array would
  // otherwise be refused as missing outbounds.
  const Case cases[] = {
      {"[]", "", {}, "Config missing outbounds"},
      {"{}", "", {}, "Config missing outbounds"},
      {R"({"outbounds":{}})", "", {}, "Config missing outbounds"},
      {R"({"outbounds":[]})", "", {}, "Config missing proxy outbound"},
      {R"({"outbounds":[{"tag":"direct"},{"protocol":"vless"}]})",
       "",
       {},
       "Config missing proxy outbound"},
      {R"({"outbounds":[)" + proxy + R"(,{"tag":"dns-out","protocol":"freedom"}]})",
       "",
       {},
       "Invalid Windows DNS outbound"},
      {R"({"outbounds":[)" + proxy + R"(,{"tag":"dns-out"}]})",
       "",
       {},
       "Invalid Windows DNS outbound"},
      {R"({"outbounds":[)" + proxy + R"(,{"tag":"block","protocol":"freedom"}]})",
       "",
       {},
       "Invalid Windows block outbound"},
      {R"({"outbounds":[)" + proxy + "]}",
       "allow",
       {"chrome.exe"},
       "Config missing default outbound"},
      {std::string(200, '[') + std::string(200, ']'), "", {}, "Config is nested too deeply"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { RewriteRoutingConfig(c.config, c.mode, c.apps); }), c.error)
        << c.config;
  }
}

TEST(RoutingConfigTest, WrongJsonTypesRaiseTheLibrarysOwnErrors) {
  struct Case {
    std::string config;
    std::string prefix;
  };
  const std::string proxy = kProxy.dump();
  // The malformed entries 1 and {"tag":7} stand before the proxy because the tag search stops at
  // its first match and would not read them behind it. The other cases put a wrong type where the
  // rewrite indexes or reads a member.
  const Case cases[] = {
      {"not json", "[json.exception.parse_error."},
      {R"({"outbounds":[)" + proxy + ",", "[json.exception.parse_error."},
      {R"({"outbounds":[1,)" + proxy + "]}", "[json.exception.type_error."},
      {R"({"outbounds":[{"tag":7},)" + proxy + "]}", "[json.exception.type_error."},
      {R"({"outbounds":[)" + proxy + R"(],"dns":"1.1.1.1"})", "[json.exception.type_error."},
      {R"({"outbounds":[)" + proxy + R"(],"routing":[]})", "[json.exception.type_error."},
      {R"({"outbounds":[)" + proxy + R"(],"routing":{"rules":[1]}})",
       "[json.exception.type_error."},
      {R"({"outbounds":[)" + proxy + R"(],"routing":{"rules":[{"outboundTag":1}]}})",
       "[json.exception.type_error."},
      {R"({"outbounds":[)" + proxy + R"(,{"tag":"dns-out","protocol":"dns","settings":[]}]})",
       "[json.exception.type_error."},
  };
  for (const Case& c : cases) {
    // Compares the start of the message, which names the kind of exception, and leaves the
    // library's detailed wording open.
    EXPECT_THAT(ErrorOf([&] { RewriteRoutingConfig(c.config, "", {}); }), StartsWith(c.prefix))
        << c.config;
  }
}

TEST(RoutingConfigTest, OnlyAllowWithProgramsIsTheAllowListMode) {
  struct Case {
    std::string mode;
    std::vector<std::string> apps;
    std::string firstOutbound;
    std::string programRule;  // empty: no program rule
    std::string catchAll;
  };
  // "Allow" with a capital letter is not the allow-list mode, so its programs go direct, as with
  // "disallow" or an empty mode. The first case shows that "allow" without programs adds no
  // program rule and keeps the proxy as the default.
  const Case cases[] = {
      {"allow", {}, "proxy", "", "proxy"},
      {"disallow", {"steam.exe"}, "proxy", "direct", "proxy"},
      {"Allow", {"steam.exe"}, "proxy", "direct", "proxy"},
      {"", {"steam.exe"}, "proxy", "direct", "proxy"},
      {"allow", {"steam.exe"}, "direct", "proxy", "direct"},
  };
  // Direct stands first in the input, so a proxy in front of the output shows that the order was
  // changed.
  const json config = {{"outbounds", {kDirect, kProxy}}, {"routing", {{"rules", {kCatchAll}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const json out = Rewrite(config, c.mode, c.apps);
    EXPECT_EQ(out["outbounds"][0]["tag"], c.firstOutbound);
    const json& rules = out["routing"]["rules"];
    // Four service rules, plus the program rule when there is one; the application's catch-all is
    // then the one rule left, for totals of 5 or 6.
    const size_t service = c.programRule.empty() ? 4 : 5;
    ASSERT_EQ(rules.size(), service + 1);
    if (!c.programRule.empty()) {
      EXPECT_EQ(rules[4],
                json({{"type", "field"}, {"process", c.apps}, {"outboundTag", c.programRule}}));
    }
    EXPECT_EQ(rules.back()["outboundTag"], c.catchAll);
  }
}

TEST(RoutingConfigTest, TheServicesRulesComeFirstInTheirOrder) {
  const json out =
      Rewrite({{"outbounds", {kProxy, kDirect}}}, "allow", {"b.exe", "", "a.exe", "b.exe"});
  // Adjacent raw strings join into one compact text, so the order of the rules and the sorted
  // members are checked together. The program list keeps its order, its duplicate and its empty
  // name.
  const std::string expected =
      R"([{"inboundTag":["tovi-dns-internal"],"outboundTag":"proxy","type":"field"},)"
      R"({"inboundTag":["tun-in"],"network":"tcp,udp","outboundTag":"dns-out","port":"53","type":"field"},)"
      R"({"inboundTag":["tun-in"],"ip":["::/0"],"outboundTag":"block","type":"field"},)"
      R"({"outboundTag":"proxy","process":["curl.exe"],"type":"field"},)"
      R"({"outboundTag":"proxy","process":["b.exe","","a.exe","b.exe"],"type":"field"}])";
  EXPECT_EQ(out["routing"]["rules"].dump(), expected);
  // No routing in the input: routing holds the rules and nothing else.
  EXPECT_EQ(out["routing"].size(), 1u);
}

TEST(RoutingConfigTest, ApplicationRulesAreSortedDroppedOrKept) {
  const json blockA = {{"type", "field"}, {"protocol", {"bittorrent"}}, {"outboundTag", "block"}};
  // Names the internal DNS tag alone but leads to "block", so it has to survive the filter that
  // drops internalOnly.
  const json blockB = {
      {"type", "field"}, {"inboundTag", {"tovi-dns-internal"}}, {"outboundTag", "block"}};
  const json internalOnly = {{"inboundTag", {"tovi-dns-internal"}}, {"outboundTag", "direct"}};
  // A second inbound tag makes this rule wider than the service's own, so it is kept.
  const json internalAmongOthers = {{"inboundTag", {"tovi-dns-internal", "tun-in"}},
                                    {"outboundTag", "direct"}};
  const json toDnsOut = {{"domain", {"example.com"}}, {"outboundTag", "dns-out"}};
  // The extra "network" member makes it more than a catch-all, so it stays on the proxy even in
  // allow-list mode.
  const json fourMembers = {
      {"type", "field"}, {"inboundTag", {"tun-in"}}, {"network", "udp"}, {"outboundTag", "proxy"}};
  const json direct = {{"type", "field"}, {"ip", {"10.0.0.0/8"}}, {"outboundTag", "direct"}};
  // The two block rules are apart and not in front, so the result shows both that they move up and
  // that they keep their order.
  const json config = {{"outbounds", {kProxy, kDirect}},
                       {"routing",
                        {{"domainStrategy", "IPIfNonMatch"},
                         {"rules",
                          {internalOnly, direct, blockA, toDnsOut, kCatchAll, internalAmongOthers,
                           fourMembers, blockB}}}}};

  const json normal = Rewrite(config);
  EXPECT_EQ(normal["routing"]["domainStrategy"], "IPIfNonMatch");
  // Eight rules go in and six remain: internalOnly and toDnsOut are dropped, and the block rules
  // lead.
  EXPECT_THAT(RulesFrom(normal, 4),
              ElementsAre(blockA, blockB, direct, kCatchAll, internalAmongOthers, fourMembers));

  // The expected catch-all differs from the input in its outbound tag alone.
  json converted = kCatchAll;
  converted["outboundTag"] = "direct";
  // Skips five rules here, because the program rule follows the service's four.
  EXPECT_THAT(RulesFrom(Rewrite(config, "allow", {"x.exe"}), 5),
              ElementsAre(blockA, blockB, direct, converted, internalAmongOthers, fourMembers));
}

TEST(RoutingConfigTest, DnsSectionIsPinned) {
  const json defaults = {"tcp://1.1.1.1:53", "tcp://8.8.8.8:53"};
  struct Case {
    json dns;  // null: no dns section
    json servers;
  };
  // A missing list, [], {} and null count as no servers and get the defaults. A list with an entry
  // stays, and so does a plain string, which the library does not regard as empty.
  const Case cases[] = {
      {nullptr, defaults},
      {{{"hosts", {{"a", "1.2.3.4"}}}}, defaults},
      {{{"servers", json::array()}}, defaults},
      {{{"servers", json::object()}}, defaults},
      {{{"servers", nullptr}}, defaults},
      {{{"servers", {"quic+local://dns.example"}}}, {"quic+local://dns.example"}},
      {{{"servers", "8.8.4.4"}}, "8.8.4.4"},
  };
  for (const Case& c : cases) {
    json config = {{"outbounds", {kProxy}}};
    // Leaves the section out for the null case, so the rewrite has to create it.
    if (!c.dns.is_null()) config["dns"] = c.dns;
    const json dns = Rewrite(config)["dns"];
    EXPECT_EQ(dns["servers"], c.servers) << c.dns;
    EXPECT_EQ(dns["queryStrategy"], "UseIPv4");
    EXPECT_EQ(dns["tag"], "tovi-dns-internal");
    // contains() is false on null, so the case without a section skips this check.
    if (c.dns.contains("hosts")) {
      EXPECT_EQ(dns["hosts"], c.dns["hosts"]);
    }
  }
}

TEST(RoutingConfigTest, ServiceOutboundsAreAddedOrCorrected) {
  // Has the right protocol but the wrong nonIPQuery, so it is corrected in place rather than
  // refused; the address beside it must survive.
  const json dnsOut = {{"tag", "dns-out"},
                       {"protocol", "dns"},
                       {"settings", {{"nonIPQuery", "skip"}, {"address", "1.1.1.1"}}}};
  const json block = {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", {{"x", 1}}}};
  const json kept = Rewrite({{"outbounds", {dnsOut, kProxy, block}}})["outbounds"];
  // The proxy moves to the front, and the other two keep their input order.
  EXPECT_THAT(Tags(kept), ElementsAre("proxy", "dns-out", "block"));
  EXPECT_EQ(kept[1]["settings"], json({{"nonIPQuery", "reject"}, {"address", "1.1.1.1"}}));
  // A block outbound with the right protocol is left untouched, including settings the service
  // does not know.
  EXPECT_EQ(kept[2], block);

  const json added = Rewrite({{"outbounds", {kProxy, kDirect}}})["outbounds"];
  // The missing outbounds are appended in a fixed order, dns-out before block, behind those of the
  // application.
  EXPECT_EQ(added.dump(),
            R"([{"protocol":"vless","tag":"proxy"},{"protocol":"freedom","tag":"direct"},)"
            R"({"protocol":"dns","settings":{"nonIPQuery":"reject"},"tag":"dns-out"},)"
            R"({"protocol":"blackhole","tag":"block"}])");
}

TEST(RoutingConfigTest, EveryDefaultTaggedOutboundMovesToTheFrontInOrder) {
  // The "n" values mark the four outbounds that tags alone cannot tell apart; two are untagged and
  // two are tagged "direct".
  const json config = {{"outbounds",
                        {{{"protocol", "freedom"}, {"settings", {{"n", 1}}}},
                         {{"tag", "direct"}, {"settings", {{"n", 2}}}},
                         kProxy,
                         {{"protocol", "freedom"}, {"settings", {{"n", 3}}}},
                         {{"tag", "direct"}, {"settings", {{"n", 4}}}}}}};
  const json out = Rewrite(config, "allow", {"a.exe"})["outbounds"];
  // Allow-list mode makes "direct" the default, so inputs 2 and 4 lead, followed by 1, the proxy
  // and 3, and the added outbounds close the list.
  EXPECT_THAT(Tags(out), ElementsAre("direct", "direct", "-", "proxy", "-", "dns-out", "block"));
  EXPECT_EQ(out[0]["settings"]["n"], 2);
  EXPECT_EQ(out[1]["settings"]["n"], 4);
  EXPECT_EQ(out[2]["settings"]["n"], 1);
  EXPECT_EQ(out[4]["settings"]["n"], 3);
}

TEST(RoutingConfigTest, OutputIsCompactSortedAndKeepsUnicode) {
  const std::string text = RewriteRoutingConfig(
      R"({"outbounds":[{"tag":"proxy","protocol":"vless","remark":"Zürich ✓"}]})", "", {});
  // The single space is the one inside the remark; any space from formatting would raise the
  // count.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"({"protocol":"vless","remark":"Zürich ✓","tag":"proxy"})"),
            std::string::npos);
  // rfind from position 0 tests for a prefix: "dns" sorts ahead of "outbounds" and "routing".
  EXPECT_EQ(text.rfind(R"({"dns":)", 0), 0u);
}

TEST(RoutingConfigTest, FindOutboundByTagFindsTheFirstExactMatch) {
  // "Proxy" shows that letter case counts, the untagged entry must be passed over, and "n" tells
  // the two real matches apart.
  json outbounds = {{{"tag", "Proxy"}},
                    {{"protocol", "x"}},
                    {{"tag", "proxy"}, {"n", 1}},
                    {{"tag", "proxy"}, {"n", 2}}};
  const auto found = FindOutboundByTag(outbounds.begin(), outbounds.end(), "proxy");
  ASSERT_NE(found, outbounds.end());
  EXPECT_EQ((*found)["n"], 1);
  // No match gives back the end of the range, which callers compare against before they use the
  // result.
  EXPECT_EQ(FindOutboundByTag(outbounds.begin(), outbounds.end(), "block"), outbounds.end());
  // The search starts at the untagged entry, whose tag reads as empty and so equals the empty
  // text.
  EXPECT_EQ(FindOutboundByTag(outbounds.begin() + 1, outbounds.end(), ""), outbounds.begin() + 1);
  // An array holding a number: reading a tag from it raises the library's error instead of
  // skipping the element.
  json bad = {1};
  EXPECT_THROW(FindOutboundByTag(bad.begin(), bad.end(), "proxy"), json::type_error);
}

}  // namespace
}  // namespace tovi::service
