/*
 * Checks the configuration rewrite from its input text to its result, with scripted name lookups
 * and a temporary ProgramData in place of the machine's. The fixture turns a JSON value into text,
 * runs the build on it and exposes three results: the rewritten JSON, the server list left in the
 * shared state, and the names asked of the lookup. Failures are compared by their message. Several
 * tests put a stale address in the list first; whether it survives shows how far the build got
 * before it failed.
 */
#include "tovi/service/runtime_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tovi/common/utf.h"
#include "tovi/os/fake/fake_name_lookup.h"

namespace tovi::service {
namespace {

using nlohmann::json;
using os::fake::FakeAnswer;
using ::testing::ElementsAre;
using testing::ErrorOf;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kFileBacked =
    "File-backed settings are not supported by the Windows VPN service";
constexpr const char* kAlias = "Wi-Fi";

// Makes one server entry per address, in the given order; without addresses the server array is
// empty rather than absent.
json Vless(const std::string& tag, std::vector<std::string> addresses) {
  json servers = json::array();
  for (const auto& address : addresses) servers.push_back({{"address", address}, {"port", 443}});
  return {{"tag", tag}, {"protocol", "vless"}, {"settings", {{"vnext", servers}}}};
}

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two answers for one name let a test see that the first is the one pinned.
    lookup_.answers["a.tovi.example"] = FakeAnswer::Addresses({"192.0.2.1", "192.0.2.100"});
    lookup_.answers["b.tovi.example"] = FakeAnswer::Addresses({"192.0.2.2"});
    lookup_.answers["c.tovi.example"] = FakeAnswer::Addresses({"192.0.2.3"});
    state_.interfaceAlias = kAlias;
  }

  // Every call works on the same state_, so a test can seed the server list beforehand and read
  // what the build left there, even after a failure.
  std::string Build(const json& config, const std::string& mode = "disallow",
                    const std::vector<std::string>& apps = {}) {
    return BuildRuntimeConfig(state_, config.dump(), mode, apps, lookup_, programData_.fileSystem);
  }
  json BuildJson(const json& config) { return json::parse(Build(config)); }
  std::string BuildError(const json& config) {
    return ErrorOf([&] { Build(config); });
  }
  std::string RuntimeFolder() const {
    // Joining the empty last part leaves a trailing separator, so a file name can be appended to
    // the text directly.
    return PathToUtf8(programData_.temp.Path() / "tovi-connect" / "");
  }

  testing::TempProgramData programData_;
  os::fake::FakeNameLookup lookup_;
  RuntimeConfigState state_;
};

TEST(FileBackedSettingsTest, NamesThatSpeakOfFilesAreRefusedAtAnyDepth) {
  struct Case {
    json value;
    bool refused;
  };
  // The JSON library turns a braced list into an object only when each element is a pair that
  // starts with a string. So the plain pair of certificateFile and keyFile is an array of two
  // values and passes, while one more level of braces makes a name and its value. The refused
  // cases show that letter case and the value are irrelevant: null, 0 and an empty string are
  // refused too. The accepted ones show that near misses such as certificatess do not match.
  const Case cases[] = {
      {{{"certificateFile", "x"}}, true},
      {{{"tlsSettings", {{"certificates", {{{"keyFile", "k"}}}}}}}, true},
      {{{"a", {{{"b", {{{"PROFILE", 1}}}}}}}}, true},
      {{{"Certificates", json::array()}}, true},
      {{{"masterKeyLog", ""}}, true},
      {{{"x", {1, 2, {{"accessFILE", nullptr}}}}}, true},
      {{{"file", 0}}, true},
      {{{"certificate", "file.pem"}}, false},
      {{{"certificatess", 1}, {"masterkeylogs", 1}, {"fil", 1}, {"f-i-l-e", 1}}, false},
      {{"certificateFile", "keyFile"}, false},
      {{{"path", "/etc/file"}, {"tags", {"profile", "masterKeyLog"}}}, false},
  };
  for (const Case& c : cases) {
    // ErrorOf returns "no error" when nothing is thrown, so one comparison covers both outcomes.
    EXPECT_EQ(ErrorOf([&] { RejectFileBackedSettings(c.value); }),
              c.refused ? kFileBacked : "no error")
        << c.value;
  }
}

TEST_F(RuntimeConfigTest, FileBackedNamesRefuseTheWholeConfigurationEvenInDroppedSections) {
  state_.serverAddresses = {"203.0.113.1"};
  const json proxy = Vless("proxy", {"a.tovi.example"});
  // The api section and the client's inbounds never reach the output, yet a file-backed name
  // inside them still refuses the configuration: the check has to see the input before sections
  // are dropped.
  for (const json& extra : {json{{"api", {{"tag", "api"}, {"keyFile", "k"}}}},
                            json{{"inbounds", {{{"settings", {{"certificateFile", "c"}}}}}}},
                            json{{"log", {{"loglevel", "debug"}, {"accessFile", "a"}}}}}) {
    json config = {{"outbounds", {proxy}}};
    config.update(extra);
    EXPECT_EQ(BuildError(config), kFileBacked) << extra;
  }
  // Refused before the address list is touched or any name is looked up.
  EXPECT_THAT(state_.serverAddresses, ElementsAre("203.0.113.1"));
  EXPECT_THAT(lookup_.Records(), IsEmpty());
}

TEST_F(RuntimeConfigTest, OnlyTheServicesSectionsReachTheProxyCore) {
  const json config = {{"outbounds", {Vless("proxy", {"192.0.2.9"})}},
                       {"api", {{"tag", "api"}}},
                       {"policy", json::object()},
                       {"stats", json::object()},
                       {"transport", json::object()},
                       {"reverse", json::object()},
                       {"inbounds", {{{"tag", "socks"}, {"protocol", "socks"}, {"port", 1080}}}}};
  const json out = BuildJson(config);
  std::vector<std::string> keys;
  // The library keeps object keys sorted, so the order expected below is alphabetical and not the
  // order of writing. The dns and routing sections appear although the input has neither.
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("dns", "inbounds", "log", "outbounds", "routing"));
  // Comparing the whole text shows that the client's socks inbound is replaced, not kept beside
  // the tunnel. Sorted keys make the text stable; MTU precedes name because capitals sort first.
  EXPECT_EQ(out["inbounds"].dump(),
            R"([{"protocol":"tun","settings":{"MTU":1280,"name":"zuzavuzeroz0"},)"
            R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true},"tag":"tun-in"}])");
}

TEST_F(RuntimeConfigTest, LogLevelNoneGetsTheServicesLogAndOthersTheRuntimeFolder) {
  const json proxy = Vless("proxy", {"192.0.2.9"});
  const json quiet = {{"access", "none"}, {"loglevel", "warning"}};
  // A missing log section, an empty one and an explicit "none" all give the same result, and the
  // dnsLog flag is dropped with the rest of the client's section.
  EXPECT_EQ(BuildJson({{"outbounds", {proxy}}})["log"], quiet);
  EXPECT_EQ(BuildJson({{"outbounds", {proxy}}, {"log", json::object()}})["log"], quiet);
  EXPECT_EQ(
      BuildJson({{"outbounds", {proxy}}, {"log", {{"loglevel", "none"}, {"dnsLog", true}}}})["log"],
      quiet);

  const json debug =
      BuildJson({{"outbounds", {proxy}},
                 {"log", {{"loglevel", "debug"}, {"dnsLog", true}, {"access", "x"}}}});
  // With another level the client's section is kept, but both paths are set by the service: the
  // client's access value "x" is overwritten and an error path is added.
  EXPECT_EQ(debug["log"], json({{"loglevel", "debug"},
                                {"dnsLog", true},
                                {"access", RuntimeFolder() + "xray_access.log"},
                                {"error", RuntimeFolder() + "xray_error.log"}}));
}

TEST_F(RuntimeConfigTest, OnlyFourProtocolsAreAllowedExactlyAsWritten) {
  // The comparison is case-sensitive, and an outbound with no protocol at all is refused like an
  // unknown one. A valid VLESS outbound comes first, so the added one is the cause of the refusal.
  for (const json& outbound :
       {json{{"tag", "x"}, {"protocol", "VLESS"}}, json{{"tag", "x"}},
        json{{"tag", "x"}, {"protocol", "trojan"}}, json{{"tag", "x"}, {"protocol", "Freedom"}}}) {
    EXPECT_EQ(BuildError({{"outbounds", {Vless("proxy", {"192.0.2.9"}), outbound}}}),
              "Unsupported Windows VPN outbound protocol")
        << outbound;
  }
}

TEST_F(RuntimeConfigTest, VlessAndFreedomAreBoundToTheInterface) {
  const json freedom = {{"tag", "direct"}, {"protocol", "freedom"}};
  const json dns = {{"tag", "dns-out"}, {"protocol", "dns"}};
  const json block = {{"tag", "block"}, {"protocol", "blackhole"}};
  json proxy = Vless("proxy", {"192.0.2.9"});
  // Covers the nested places that need the interface: the stream itself, its download stream, and
  // a further download stream inside that one, which starts out as null.
  proxy["streamSettings"] = {
      {"network", "xhttp"},
      {"sockopt", {{"dialerProxy", "fragment"}, {"mark", 255}}},
      {"xhttpSettings",
       {{"path", "/x"},
        {"downloadSettings",
         {{"address", "192.0.2.10"}, {"xhttpSettings", {{"downloadSettings", nullptr}}}}}}}};
  json second = Vless("second", {"192.0.2.8"});
  second["streamSettings"] = {{"xhttpSettings", {{"path", "/y"}}}};

  const json out = BuildJson({{"outbounds", {proxy, second, freedom, dns, block}}});
  const json& bound = out["outbounds"][0]["streamSettings"];
  // The interface is added to the existing socket options; dialerProxy and mark must survive.
  EXPECT_EQ(bound["sockopt"],
            json({{"dialerProxy", "fragment"}, {"mark", 255}, {"interface", kAlias}}));
  const json& download = bound["xhttpSettings"]["downloadSettings"];
  EXPECT_EQ(download["sockopt"], json({{"interface", kAlias}}));
  // A downloadSettings key that is present but null becomes an object holding the binding.
  EXPECT_EQ(download["xhttpSettings"]["downloadSettings"],
            json({{"sockopt", {{"interface", kAlias}}}}));
  // Without a downloadSettings key none is created; only the outer stream is bound.
  EXPECT_EQ(out["outbounds"][1]["streamSettings"],
            json({{"xhttpSettings", {{"path", "/y"}}}, {"sockopt", {{"interface", kAlias}}}}));
  // An outbound that had no stream settings gains them just to carry the interface, while the dns
  // and blackhole outbounds below stay without.
  EXPECT_EQ(out["outbounds"][2]["streamSettings"], json({{"sockopt", {{"interface", kAlias}}}}));
  EXPECT_FALSE(out["outbounds"][3].contains("streamSettings"));
  EXPECT_FALSE(out["outbounds"][4].contains("streamSettings"));
}

TEST_F(RuntimeConfigTest, VlessServersArePinnedAndListedInOrder) {
  state_.serverAddresses = {"203.0.113.1"};
  const json config = {{"outbounds",
                        {Vless("proxy", {"a.tovi.example", "2001:db8::5", "b.tovi.example"}),
                         {{"tag", "direct"}, {"protocol", "freedom"}},
                         Vless("backup", {"198.51.100.3", "c.tovi.example"})}}};
  const json out = BuildJson(config);
  // The stale entry is replaced. The order is that of the outbounds and, within each, of its
  // servers; a name contributes its first answer only, a literal address goes in unchanged, and
  // the freedom outbound adds nothing.
  EXPECT_THAT(state_.serverAddresses,
              ElementsAre("192.0.2.1", "2001:db8::5", "192.0.2.2", "198.51.100.3", "192.0.2.3"));
  EXPECT_EQ(out["outbounds"][0]["settings"]["vnext"][0]["address"], "192.0.2.1");
  EXPECT_EQ(out["outbounds"][0]["settings"]["vnext"][1]["address"], "2001:db8::5");
  EXPECT_EQ(out["outbounds"][2]["settings"]["vnext"][1]["address"], "192.0.2.3");
  // Literal addresses cause no lookup, so three names are asked for five servers.
  EXPECT_THAT(lookup_.Hosts(), ElementsAre("a.tovi.example", "b.tovi.example", "c.tovi.example"));
}

TEST_F(RuntimeConfigTest, AVlessOutboundWithoutServersListsNothing) {
  const json out = BuildJson({{"outbounds", {{{"tag", "proxy"}, {"protocol", "vless"}}}}});
  EXPECT_THAT(state_.serverAddresses, IsEmpty());
  // The missing settings are created with a null server list, and the build still succeeds.
  EXPECT_EQ(out["outbounds"][0]["settings"], json({{"vnext", nullptr}}));
}

TEST_F(RuntimeConfigTest, BadServersRaiseTheLibrarysErrors) {
  struct Case {
    json vnext;
    std::string prefix;
  };
  // Only the start of the message is compared, since the rest is the library's own wording. Code
  // 403 is a missing key and 302 a value of the wrong type; the last two cases put a string where
  // an object or an array belongs.
  const Case cases[] = {
      {{{{"port", 443}}}, "[json.exception.out_of_range.403]"},
      {{{{"address", 7}}}, "[json.exception.type_error.302]"},
      {{"a.tovi.example"}, "[json.exception.type_error."},
      {"a.tovi.example", "[json.exception.type_error."},
  };
  for (const Case& c : cases) {
    const json proxy = {
        {"tag", "proxy"}, {"protocol", "vless"}, {"settings", {{"vnext", c.vnext}}}};
    EXPECT_THAT(BuildError({{"outbounds", {proxy}}}), StartsWith(c.prefix)) << c.vnext;
  }
  // The same holds one level up: a string, a number or an array in place of an object ends in a
  // type error.
  for (const json& proxy :
       {json{{"tag", "proxy"}, {"protocol", "vless"}, {"settings", "x"}},
        json{{"tag", "proxy"}, {"protocol", "vless"}, {"streamSettings", 1}},
        json{{"tag", "proxy"}, {"protocol", "vless"}, {"streamSettings", {{"sockopt", {1}}}}}}) {
    EXPECT_THAT(BuildError({{"outbounds", {proxy}}}), StartsWith("[json.exception.type_error."))
        << proxy;
  }
}

TEST_F(RuntimeConfigTest, ALookupThatTimesOutFailsWith10060AfterEarlierServersWereListed) {
  lookup_.answers["slow.tovi.example"] = FakeAnswer::NeverCompletes();
  const json config = {
      {"outbounds", {Vless("proxy", {"a.tovi.example"}), Vless("second", {"slow.tovi.example"})}}};
  EXPECT_EQ(BuildError(config), "VPN endpoint DNS lookup failed. Error=10060");
  // The list is filled server by server and not rolled back, so after a failure it may hold only
  // the first part of the servers.
  EXPECT_THAT(state_.serverAddresses, ElementsAre("192.0.2.1"));
}

TEST_F(RuntimeConfigTest, AnEmptyAliasFailsBeforeAnyLookup) {
  state_.interfaceAlias.clear();
  state_.serverAddresses = {"203.0.113.1"};
  EXPECT_EQ(BuildError({{"outbounds", {Vless("proxy", {"a.tovi.example"})}}}),
            "Physical network interface is unavailable");
  // The old list is already cleared when the alias is checked, unlike in the first-stage failures
  // below, which leave it alone.
  EXPECT_THAT(state_.serverAddresses, IsEmpty());
  EXPECT_THAT(lookup_.Records(), IsEmpty());
}

TEST_F(RuntimeConfigTest, AFirstStageFailureLeavesThePreviousAddressList) {
  // Parsing and the check for a proxy outbound come before the list is cleared, so neither failure
  // costs the caller the previous addresses.
  state_.serverAddresses = {"203.0.113.1"};
  EXPECT_EQ(BuildError({{"outbounds", json::array()}}), "Config missing proxy outbound");
  EXPECT_THAT(
      ErrorOf([&] { BuildRuntimeConfig(state_, "{", "", {}, lookup_, programData_.fileSystem); }),
      StartsWith("[json.exception.parse_error."));
  EXPECT_THAT(state_.serverAddresses, ElementsAre("203.0.113.1"));
}

TEST_F(RuntimeConfigTest, AProgramNameThatIsNotUtf8FailsInTheFirstStage) {
  state_.serverAddresses = {"203.0.113.1"};
  // The library raises 316 when it serializes text that is not valid UTF-8. The byte FF can never
  // occur in UTF-8, and the stale address shows that the failure comes before the list is cleared.
  EXPECT_THAT(ErrorOf([&] {
                Build({{"outbounds", {Vless("proxy", {"a.tovi.example"})}}}, "disallow",
                      {"ok.exe", "bad\xFF.exe"});
              }),
              StartsWith("[json.exception.type_error.316]"));
  EXPECT_THAT(state_.serverAddresses, ElementsAre("203.0.113.1"));
  EXPECT_THAT(lookup_.Records(), IsEmpty());
}

TEST_F(RuntimeConfigTest, AnUnavailableRuntimeFolderStopsTheRewrite) {
  programData_.fileSystem.programDataError = os::kErrorFileNotFound;
  // This configuration has no log section, so the runtime folder is needed even when no log path
  // will point into it.
  EXPECT_EQ(BuildError({{"outbounds", {Vless("proxy", {"a.tovi.example"})}}}),
            "Cannot find ProgramData");
  EXPECT_THAT(lookup_.Records(), IsEmpty());
}

}  // namespace
}  // namespace tovi::service
