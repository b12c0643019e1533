// The configuration the application sends with `start`: the four documents the service's golden
// tests start from, reproduced byte for byte from server records as the backend sends them; the
// edge rules; and every profile the connection plan can produce, run through the service's own
// runtime rewrite (a test across the application and the service).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exceptions/state_error.h"
#include "model/vpn_server.h"
#include "model/windows_profile.h"
#include "services/xray_client_config.h"
#include "tovi/os/fake/fake_file_system.h"
#include "tovi/os/fake/fake_name_lookup.h"
#include "tovi/os/fake/temp_dir.h"
#include "tovi/service/runtime_config.h"

namespace tovi::app {
namespace {

// The id Build uses unless a test passes its own. The builder writes it into the VLESS user entry,
// so the four golden documents hold this very value, and changing it here alone breaks each of
// those comparisons.
constexpr char kClientId[] = "5f0c8a2e-3b7d-4c1a-9e6f-2d8b4a7c1e90";

// Takes the same JSON route as a backend record, so the tests also cover how fromJson reads
// loosely typed input: an id or a port given as a string, a flag given as "true" or 1. Text that
// is not JSON throws out of the parse and fails the calling test.
VpnServer Server(const char* json) {
  return VpnServer::fromJson(Json::parse(json));
}

// The fragment comes before the transport, as in buildWindowsXrayConfig. Both are QString, so
// swapped arguments still compile and show up only as a wrong document. The client id stands last
// here so that it can have a default.
std::string Build(const VpnServer& server, const QString& fragment, const QString& transport,
                  const QString& clientId = QString::fromLatin1(kClientId)) {
  return XrayClientConfig::buildWindowsXrayConfig(server, clientId, fragment, transport)
      .toStdString();
}

// Opened in binary mode because the comparison is byte for byte; text mode on Windows would turn
// CRLF into LF. A missing file is a non-fatal failure: the text comes back empty and the caller's
// comparison then fails as well.
std::string GoldenClientDocument(const std::string& variant) {
  std::ifstream file(std::string(TOVI_GOLDEN_DIR) + "/" + variant + ".client.json",
                     std::ios::binary);
  EXPECT_TRUE(file) << "no golden document " << variant;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// REALITY over the plain transport, the vision flow, fragmenting allowed.
constexpr char kRealityServer[] = R"({
  "id": 11, "name": "Amsterdam 1", "host": "nl-ams-1.tovi.example", "port": 443, "type": "tcp",
  "fingerprint": "chrome", "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
  "short_id": "6ba85179e30d4fc2", "country": "NL", "available": true,
  "sni": "www.microsoft.com", "security": "reality", "flow": "xtls-rprx-vision",
  "encryption": "none", "allow_fragment_fallback": true, "xhttp_enabled": false})";

// XHTTP over TLS: the XHTTP fields override the plain REALITY ones.
constexpr char kXhttpTlsServer[] = R"({
  "id": "12", "name": "Frankfurt 2", "host": "de-fra-2.tovi.example", "port": 443,
  "type": "tcp", "fingerprint": "", "country": "DE", "sni": "www.microsoft.com",
  "security": "reality", "flow": "xtls-rprx-vision", "encryption": "",
  "xhttp_enabled": "true", "xhttp_host": " cdn.tovi.example ", "xhttp_port": 8443,
  "xhttp_security": "TLS", "xhttp_sni": "cdn.tovi.example", "xhttp_alpn": "h2, http/1.1",
  "xhttp_pin": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";

// XHTTP over REALITY to an address literal, no fingerprint, the host taken from the server name.
constexpr char kXhttpRealityServer[] = R"({
  "id": 13, "name": "Tokyo 1", "host": "203.0.113.45", "port": "443", "type": "tcp",
  "public_key": "kLh3sPq0Wm7bXn2Yv9cR4tUeA6dF1gJ8oI5zN0xMqTw", "short_id": "a1",
  "sni": "www.apple.com", "security": "reality", "flow": "xtls-rprx-vision",
  "allow_fragment_fallback": 1, "xhttp_enabled": true, "xhttp_port": 2053,
  "xhttp_path": " /x/tovi ", "xhttp_mode": "packet-up"})";

// TLS over the plain transport, with fragmenting allowed.
constexpr char kTlsServer[] = R"({
  "id": 14, "host": "tls.tovi.example", "port": 443, "type": "tcp", "sni": "tls.tovi.example",
  "security": "tls", "fingerprint": "firefox", "allow_fragment_fallback": true,
  "xhttp_alpn": "h2", "xhttp_enabled": false})";

// No transport security at all: fragmenting never applies.
constexpr char kPlainServer[] = R"({
  "id": 15, "host": "plain.tovi.example", "port": 80, "type": "ws", "security": "none",
  "allow_fragment_fallback": true, "xhttp_enabled": true, "xhttp_port": 8080})";

// Compares text, not parsed JSON, so key order and spacing count as much as the values.
TEST(XrayClientConfigTest, ReproducesTheDocumentsTheServiceIsTestedWith) {
  struct Golden {
    const char* variant;
    const char* server;
    const char* fragment;
    const char* transport;
  };
  const Golden goldens[] = {
      {"reality", kRealityServer, "", "raw"},
      // A server without XHTTP builds its plain transport whatever the profile asks.
      {"reality_fragment", kRealityServer, "tlshello", "xhttp"},
      {"xhttp_tls", kXhttpTlsServer, "", "xhttp"},
      {"xhttp_reality_fragment", kXhttpRealityServer, "1-3", "xhttp"},
  };
  for (const Golden& golden : goldens) {
    SCOPED_TRACE(golden.variant);
    EXPECT_EQ(Build(Server(golden.server), QString::fromLatin1(golden.fragment),
                    QString::fromLatin1(golden.transport)),
              GoldenClientDocument(golden.variant));
  }
}

// Each edge changes a few fields of one base server, builds the document and checks only the JSON
// pointers it lists. The blanks in the base show where trimming happens: sni " sni.example" gives
// the REALITY server name "sni.example", yet the address keeps both blanks of the host, and the
// XHTTP host, which falls back to sni, keeps its leading one.
TEST(XrayClientConfigTest, EdgeRules) {
  // A REALITY server that also offers XHTTP, every XHTTP field distinct from its plain one.
  const VpnServer base = Server(R"({
    "id": 21, "host": " edge.tovi.example ", "port": 443, "type": "tcp", "sni": " sni.example",
    "fingerprint": "firefox", "public_key": "pk", "short_id": "ab", "security": "reality",
    "flow": "xtls-rprx-vision", "encryption": "none", "allow_fragment_fallback": true,
    "xhttp_enabled": true, "xhttp_port": 8443, "xhttp_sni": "x.example", "xhttp_path": "/p",
    "xhttp_mode": "stream-one"})");
  // An expectation without a value means that the pointer must not exist at all; a key present
  // with null, "" or [] does not satisfy it.
  const std::optional<Json> absent;
  // The proxy is the first outbound. The second is "fragment" when fragmenting applies and
  // "direct" when it does not, so /outbounds/1/tag tells the two cases apart.
  const std::string proxy = "/outbounds/0";
  const std::string stream = proxy + "/streamSettings";
  const std::string user = proxy + "/settings/vnext/0/users/0";
  const std::string vnext = proxy + "/settings/vnext/0";

  struct Edge {
    const char* name;
    // Gets the loop's own copy of the base, so an edge need not undo its changes and the order of
    // the edges does not matter.
    std::function<void(VpnServer&)> change;
    const char* transport;
    const char* fragment;
    std::vector<std::pair<std::string, std::optional<Json>>> expected;
  };
  const std::vector<Edge> edges = {
      {"xhttp asked but disabled",
       [](VpnServer& s) {
         // With XHTTP disabled, neither its security "tls" nor its port 8443 may leak into the
         // document: it keeps tcp, reality and port 443 although the profile asks for "xhttp".
         s.xhttpEnabled = false;
         s.xhttpSecurity = "tls";
       },
       "xhttp",
       "",
       {{stream + "/network", "tcp"},
        {stream + "/security", "reality"},
        {stream + "/realitySettings/serverName", "sni.example"},
        {stream + "/xhttpSettings", absent},
        {vnext + "/port", 443},
        {user + "/flow", "xtls-rprx-vision-udp443"}}},
      {"xhttp with port 0 takes the plain port",
       [](VpnServer& s) { s.xhttpPort = 0; },
       "xhttp",
       "",
       {{vnext + "/port", 443}, {stream + "/network", "xhttp"}}},
      {"xhttp port and server name",
       [](VpnServer&) {},
       "xhttp",
       "",
       {{vnext + "/port", 8443},
        {vnext + "/address", " edge.tovi.example "},
        {stream + "/realitySettings/serverName", "x.example"},
        {stream + "/xhttpSettings/host", " sni.example"},
        {stream + "/xhttpSettings/path", "/p"},
        {stream + "/xhttpSettings/mode", "stream-one"}}},
      {"vision flow without xhttp",
       [](VpnServer&) {},
       "raw",
       "",
       {{user + "/flow", "xtls-rprx-vision-udp443"}, {stream + "/xhttpSettings", absent}}},
      {"vision flow with xhttp", [](VpnServer&) {}, "xhttp", "", {{user + "/flow", absent}}},
      {"another flow is kept trimmed",
       [](VpnServer& s) { s.flow = " xtls-rprx-vision-udp443 "; },
       "raw",
       "",
       {{user + "/flow", "xtls-rprx-vision-udp443"}}},
      {"empty flow", [](VpnServer& s) { s.flow = ""; }, "raw", "", {{user + "/flow", absent}}},
      {"empty encryption",
       [](VpnServer& s) { s.encryption = ""; },
       "raw",
       "",
       {{user + "/encryption", "none"}}},
      {"mixed-case reality",
       [](VpnServer& s) { s.security = " ReALity\t"; },
       "raw",
       "tlshello",
       {{stream + "/security", "reality"},
        {stream + "/realitySettings/publicKey", "pk"},
        {stream + "/sockopt/dialerProxy", "fragment"},
        {"/outbounds/1/settings/fragment/packets", "tlshello"}}},
      {"mixed-case tls",
       [](VpnServer& s) { s.security = " Tls "; },
       "raw",
       "1-3",
       {{stream + "/security", "tls"},
        {stream + "/realitySettings", absent},
        {stream + "/tlsSettings/fingerprint", "firefox"},
        {stream + "/tlsSettings/alpn", absent},
        {stream + "/sockopt/dialerProxy", "fragment"},
        {"/outbounds/1/tag", "fragment"}}},
      {"xhttp security decides fragmenting",
       [](VpnServer& s) {
         // The security of the transport in use decides. The plain one is none and the XHTTP one
         // is " TLS", trimmed and lower-cased to "tls", so with "xhttp" the fragment chain is
         // built. The next two edges use "raw", where a plain security of none or of blanks leaves
         // the chain out.
         s.security = "none";
         s.xhttpSecurity = " TLS";
       },
       "xhttp",
       "1-3",
       {{stream + "/security", "tls"},
        {stream + "/tlsSettings/serverName", "x.example"},
        {stream + "/sockopt/dialerProxy", "fragment"}}},
      {"fragment with security none",
       [](VpnServer& s) { s.security = "none"; },
       "raw",
       "tlshello",
       {{stream + "/security", "none"},
        {stream + "/realitySettings", absent},
        {stream + "/sockopt", absent},
        {"/outbounds/1/tag", "direct"}}},
      {"fragment without security",
       [](VpnServer& s) { s.security = "  "; },
       "raw",
       "1-3",
       {{stream + "/security", ""}, {stream + "/sockopt", absent}, {"/outbounds/1/tag", "direct"}}},
      {"tls with an empty fingerprint",
       [](VpnServer& s) {
         s.security = "tls";
         // A blank fingerprint becomes "chrome" under TLS only; the next edge shows REALITY
         // passing it on as an empty string.
         s.fingerprint = " ";
       },
       "raw",
       "",
       {{stream + "/tlsSettings/fingerprint", "chrome"}}},
      {"reality with an empty fingerprint",
       [](VpnServer& s) { s.fingerprint = " "; },
       "raw",
       "",
       {{stream + "/realitySettings/fingerprint", ""}}},
      {"alpn of blanks and commas",
       [](VpnServer& s) {
         s.security = "tls";
         // The XHTTP list is used for TLS even with the "raw" transport. Its blank parts are
         // dropped, which leaves nothing of this one, but since a list was given, alpn is written
         // as []. The mixed-case tls edge, whose server has no list, gets no alpn key at all.
         s.xhttpAlpn = " , ,, ";
         s.xhttpPin = "   ";
       },
       "raw",
       "",
       {{stream + "/tlsSettings/alpn", Json::array()},
        {stream + "/tlsSettings/pinnedPeerCertSha256", absent}}},
      {"alpn parts trimmed and pin trimmed",
       [](VpnServer& s) {
         s.security = "tls";
         // The commas give the parts " h2 ", "" and "http/1.1 "; the empty one is dropped and the
         // others are trimmed, in their original order.
         s.xhttpAlpn = " h2 ,,http/1.1 ";
         s.xhttpPin = " ab12 ";
       },
       "raw",
       "",
       {{stream + "/tlsSettings/alpn", Json::array({"h2", "http/1.1"})},
        {stream + "/tlsSettings/pinnedPeerCertSha256", "ab12"}}},
      {"blank xhttp fields take their defaults",
       [](VpnServer& s) {
         // Blanks count as unset. The host then comes from the plain sni, not from xhttp_sni,
         // which is "x.example" in the base.
         s.xhttpHost = " ";
         s.xhttpPath = " ";
         s.xhttpMode = "";
       },
       "xhttp",
       "",
       {{stream + "/xhttpSettings/host", " sni.example"},
        {stream + "/xhttpSettings/path", "/xhttp"},
        {stream + "/xhttpSettings/mode", "auto"}}},
      {"empty type is tcp",
       [](VpnServer& s) { s.type = ""; },
       "raw",
       "",
       {{stream + "/network", "tcp"}}},
  };

  for (const Edge& edge : edges) {
    SCOPED_TRACE(edge.name);
    VpnServer server = base;
    edge.change(server);
    const Json config = Json::parse(
        Build(server, QString::fromLatin1(edge.fragment), QString::fromLatin1(edge.transport)));
    for (const auto& [pointer, value] : edge.expected) {
      const Json::json_pointer at(pointer);
      if (!value) {
        EXPECT_FALSE(config.contains(at)) << pointer;
      } else if (!config.contains(at)) {
        // Reported here because at() would throw on a missing pointer and end the test before the
        // remaining edges ran.
        ADD_FAILURE() << pointer << " missing";
      } else {
        EXPECT_EQ(config.at(at), *value) << pointer;
      }
    }
  }
}

TEST(XrayClientConfigTest, ClientIdIsTrimmedAndMustNotBeBlank) {
  const VpnServer server = Server(kRealityServer);
  // A tab is trimmed like a space.
  const Json config = Json::parse(Build(server, "", "raw", QStringLiteral(" \tid-1 ")));
  EXPECT_EQ(config.at(Json::json_pointer("/outbounds/0/settings/vnext/0/users/0/id")), "id-1");

  // A null QString and one made of blanks, tabs and newlines are refused alike.
  for (const QString& blank : {QString(), QStringLiteral(" \t\n ")}) {
    try {
      Build(server, "", "raw", blank);
      // Reached only if Build returned. An exception of another type passes the handler below and
      // fails the test, so the type is checked as well as the message.
      ADD_FAILURE() << "a blank client id was accepted";
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "Windows VPN requires a device-scoped Xray client UUID.");
    }
  }
}

// The key is id|transport|fragment, with both texts trimmed and lower-cased so that different
// spellings of one profile share a key. A transport such as "ws" is keyed as "raw", and an empty
// fragment still leaves its separator: "7|raw|".
TEST(WindowsProfileTest, Key) {
  EXPECT_EQ(WindowsProfile::key(12, "xhttp", "tlshello"), "12|xhttp|tlshello");
  EXPECT_EQ(WindowsProfile::key(7, "raw", ""), "7|raw|");
  EXPECT_EQ(WindowsProfile::key(7, " XHttp ", " TLSHello "), "7|xhttp|tlshello");
  EXPECT_EQ(WindowsProfile::key(7, "ws", "1-3"), "7|raw|1-3");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(
      (WindowsProfile{std::make_shared<VpnServer>(Server(R"({"id": 5})")), "xhttp", "1-3"}.key()),
      "5|xhttp|1-3");
}

// Every transport and fragment setting on each kind of server, as the connection plan can hand
// them over, is accepted by the service's rewrite in each filter mode, keeps the fragmenting
// chain and leaves the catch-all rule in the shape allow-list mode turns to "direct".
TEST(XrayClientConfigTest, EveryPlanProfileIsAcceptedByTheServiceRewrite) {
  // Five servers, two transports and three fragment settings give 30 documents, and three filter
  // modes make 90 rewrites of them.
  struct Kind {
    const char* server;
    const char* address;  // what the VLESS server becomes
    // One flag serves both transports because no server here is secure with only one of them: the
    // XHTTP over TLS server uses REALITY with "raw", and the plain server stays unsecured with
    // "xhttp", as it names no XHTTP security.
    bool secure;          // REALITY or TLS with the transport that ends up in use
  };
  const Kind kinds[] = {
      {kRealityServer, "192.0.2.10", true},     {kTlsServer, "192.0.2.30", true},
      {kXhttpTlsServer, "198.51.100.20", true}, {kXhttpRealityServer, "203.0.113.45", true},
      {kPlainServer, "192.0.2.50", false},
  };
  struct Mode {
    const char* filterMode;
    std::vector<std::string> apps;
  };
  // An allow list without apps counts as no list, so the first mode keeps the proxy as the
  // default, like "disallow". Only the second mode makes "direct" the default.
  const Mode modes[] = {{"allow", {}}, {"allow", {"chrome.exe"}}, {"disallow", {"steam.exe"}}};

  os::fake::TempDir programData;
  os::fake::FakeFileSystem fileSystem;
  fileSystem.programData = programData.Path();
  os::fake::FakeNameLookup lookup;
  lookup.answers["nl-ams-1.tovi.example"] = os::fake::FakeAnswer::Addresses({"192.0.2.10"});
  lookup.answers["tls.tovi.example"] = os::fake::FakeAnswer::Addresses({"192.0.2.30"});
  lookup.answers["de-fra-2.tovi.example"] = os::fake::FakeAnswer::Addresses({"198.51.100.20"});
  lookup.answers["plain.tovi.example"] = os::fake::FakeAnswer::Addresses({"192.0.2.50"});

  for (const Kind& kind : kinds) {
    const VpnServer server = Server(kind.server);
    for (const char* transport : {"xhttp", "raw"}) {
      for (const char* fragment : {"", "1-3", "tlshello"}) {
        const WindowsProfile profile{std::make_shared<VpnServer>(server),
                                     QString::fromLatin1(transport), QString::fromLatin1(fragment)};
        const std::string config = Build(*profile.server, profile.fragment, profile.transport);
        // The builder adds the chain only for a secured stream and a non-empty setting: the plain
        // server with "1-3" has none, the TLS server with "1-3" has one.
        const bool fragmenting = kind.secure && !profile.fragment.isEmpty();
        for (const Mode& mode : modes) {
          SCOPED_TRACE(profile.key().toStdString() + " " + mode.filterMode + " " +
                       std::to_string(mode.apps.size()));
          // Fresh for each rewrite, so the addresses checked below come from this run alone.
          service::RuntimeConfigState state{"Ethernet 2", {}};
          std::string runtimeText;
          try {
            runtimeText = service::BuildRuntimeConfig(state, config, mode.filterMode, mode.apps,
                                                      lookup, fileSystem);
          } catch (const std::exception& error) {
            // Caught so that one refused combination is reported with its trace and the others
            // still run; without the continue, the empty text would fail to parse below.
            ADD_FAILURE() << "refused: " << error.what();
            continue;
          }
          // Compares the whole list: exactly one address, with no duplicate and no host name left
          // in it.
          EXPECT_EQ(state.serverAddresses, std::vector<std::string>{kind.address});

          const auto runtime = nlohmann::json::parse(runtimeText);
          const bool allowList = !mode.apps.empty() && std::string(mode.filterMode) == "allow";
          const auto& outbounds = runtime.at("outbounds");
          // Xray sends traffic that no rule matches to the first outbound, so the order carries
          // meaning: in allow-list mode unmatched traffic has to go direct. This check is fatal
          // and ends the whole test, not just this combination.
          ASSERT_EQ(outbounds.at(0).at("tag"), allowList ? "direct" : "proxy");
          // Only a starting value. In allow-list mode the first outbound is "direct", so the loop
          // looks the proxy up by its tag instead of its position.
          const auto* proxy = &outbounds.at(0);
          bool hasFragmentOutbound = false;
          for (const auto& outbound : outbounds) {
            if (outbound.at("tag") == "proxy") proxy = &outbound;
            if (outbound.at("tag") == "fragment") hasFragmentOutbound = true;
          }
          // The application's document has no sockopt unless it fragments, so with an empty
          // fragment this object comes from the rewrite. With fragmenting, the rewrite has to add
          // the interface and keep the dialerProxy already there.
          const auto& sockopt = proxy->at("streamSettings").at("sockopt");
          EXPECT_EQ(sockopt.at("interface"), "Ethernet 2");
          EXPECT_EQ(sockopt.contains("dialerProxy"), fragmenting);
          // The dialerProxy names the outbound with the tag "fragment", so the two must appear or
          // be missing together.
          EXPECT_EQ(hasFragmentOutbound, fragmenting);

          // Xray takes the first rule that matches, so this one must stay last or it would hide
          // the rules behind it. The whole object is compared, so an extra or a lost key fails
          // too.
          const nlohmann::json catchAll = {{"inboundTag", {"tun-in"}},
                                           {"outboundTag", allowList ? "direct" : "proxy"},
                                           {"type", "field"}};
          const auto& rules = runtime.at("routing").at("rules");
          EXPECT_EQ(rules.back(), catchAll);
          // Exactly one: the rewrite may neither lose the rule nor add a second.
          EXPECT_EQ(std::count_if(rules.begin(), rules.end(),
                                  [](const nlohmann::json& rule) {
                                    // Not every rule has a protocol; value() gives null for those,
                                    // where at() would throw.
                                    return rule.value("protocol", nlohmann::json()) ==
                                           nlohmann::json::array({"bittorrent"});
                                  }),
                    1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovi::app
