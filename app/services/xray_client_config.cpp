/*
 * Turns a server entry, a client id and two connection choices into the JSON text of an Xray
 * client configuration. buildWindowsXrayConfig first settles which transport applies, since that
 * decides which of the server's paired fields are read, then builds the user, the stream settings
 * and the outbounds. The helpers above it return the parts that do not depend on the server: DNS,
 * routing and the TUN inbound. The parts refer to one another by tag, so a tag named in one place
 * has to be carried by its counterpart in another. No state is kept between calls.
 */
#include "services/xray_client_config.h"

#include <QStringList>

#include "exceptions/state_error.h"
#include "model/windows_profile.h"
#include "utils/json_value.h"

namespace tovi::app {
namespace {

constexpr char kMissingClientId[] = "Windows VPN requires a device-scoped Xray client UUID.";

// Tags and names shared with the service's rewrite.
constexpr char kTunInboundTag[] = "tun-in";
// Appears twice: as the tag of the built-in DNS and as the inbound tag of the first routing rule.
// The two must match for that rule to catch the resolver's own queries.
constexpr char kInternalDnsTag[] = "tovi-dns-internal";
constexpr char kProxyTag[] = "proxy";
constexpr char kFragmentTag[] = "fragment";
constexpr char kDirectTag[] = "direct";
constexpr char kDnsOutTag[] = "dns-out";
constexpr char kBlockTag[] = "block";
constexpr char kTunAdapterName[] = "zuzavuzeroz0";
constexpr int kTunMtu = 1280;

constexpr char kReality[] = "reality";
constexpr char kTls[] = "tls";
constexpr char kDefaultNetwork[] = "tcp";
constexpr char kDefaultEncryption[] = "none";
constexpr char kDefaultTlsFingerprint[] = "chrome";
constexpr char kDefaultXhttpPath[] = "/xhttp";
constexpr char kDefaultXhttpMode[] = "auto";
// Vision over the plain transport also carries UDP to port 443; XHTTP takes no flow at all.
constexpr char kVisionFlow[] = "xtls-rprx-vision";
constexpr char kVisionUdp443Flow[] = "xtls-rprx-vision-udp443";

constexpr int kXmuxMaxConnections = 3;
constexpr char kXmuxRequestTimes[] = "600-900";
constexpr char kXmuxReusableSecs[] = "1800-3000";
constexpr char kFragmentLength[] = "10-20";
constexpr char kFragmentInterval[] = "20-40";

// The trimmed text, or the fallback when that is empty.
QString TrimmedOr(const QString& text, const QString& fallback) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? fallback : trimmed;
}

Json TunAddresses() {
  return Json::array({"198.19.0.1/30", "fdfe:dcba:9877::1/126"});
}

Json Dns() {
  return Json::object(
      {{"servers", Json::array({"tcp://1.1.1.1:53", "tcp://8.8.8.8:53", "https://1.1.1.1/dns-query",
                                "https://8.8.8.8/dns-query"})},
       {"queryStrategy", "UseIPv4"},
       {"tag", kInternalDnsTag}});
}

// The service drops the first two rules for its own, moves the "block" rule ahead and, in
// allow-list mode, points the catch-all rule (exactly type, inboundTag and outboundTag) to
// "direct": its shape is part of the contract.
Json Routing() {
  // Xray applies the first rule that matches, so the order below carries meaning.
  Json rules = Json::array();
  rules.push_back(Json::object({{"type", "field"},
                                {"inboundTag", Json::array({kInternalDnsTag})},
                                {"outboundTag", kProxyTag}}));
  rules.push_back(Json::object({{"type", "field"},
                                {"inboundTag", Json::array({kTunInboundTag})},
                                {"port", "53"},
                                {"network", "tcp,udp"},
                                {"outboundTag", kDnsOutTag}}));
  rules.push_back(Json::object({{"type", "field"},
                                {"ip", Json::array({"geoip:private", "169.254.0.0/16",
                                                    "224.0.0.0/4", "255.255.255.255/32"})},
                                {"outboundTag", kDirectTag}}));
  rules.push_back(Json::object({{"type", "field"},
                                {"inboundTag", Json::array({kTunInboundTag})},
                                {"outboundTag", kProxyTag}}));
  // In this position tunnel traffic has already matched the catch-all, so the rule depends on
  // being moved ahead by the service.
  rules.push_back(Json::object(
      {{"type", "field"}, {"protocol", Json::array({"bittorrent"})}, {"outboundTag", kBlockTag}}));
  return Json::object({{"domainStrategy", "IPIfNonMatch"}, {"rules", rules}});
}

Json TunInbound() {
  // Packets from the adapter carry only IP addresses; sniffing reads the host name from HTTP, TLS
  // or QUIC and uses it as the destination.
  return Json::object(
      {{"tag", kTunInboundTag},
       {"protocol", "tun"},
       {"settings", Json::object({{"name", kTunAdapterName},
                                  {"mtu", kTunMtu},
                                  {"autoRoute", false},
                                  {"strictRoute", false},
                                  {"stack", "gvisor"},
                                  {"address", TunAddresses()},
                                  {"gateway", TunAddresses()},
                                  {"dns", Json::array({"1.1.1.1", "8.8.8.8"})}})},
       {"sniffing", Json::object({{"enabled", true},
                                  {"destOverride", Json::array({"http", "tls", "quic"})}})}});
}

// The parts of a comma-separated list, trimmed, empty parts dropped.
Json AlpnList(const QString& text) {
  // "h2, http/1.1," gives two entries, h2 and http/1.1. A text of commas alone passes the caller's
  // blank check and gives an empty array.
  Json list = Json::array();
  for (const QString& part : text.split(QLatin1Char(','))) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) list.push_back(toStdString(trimmed));
  }
  return list;
}

}  // namespace

QString XrayClientConfig::buildWindowsXrayConfig(const VpnServer& server, const QString& clientId,
                                                 const QString& fragment,
                                                 const QString& transport) {
  const QString id = clientId.trimmed();
  if (id.isEmpty()) throw StateError(kMissingClientId);

  // A request for XHTTP on a server that does not enable it falls back to the server's own
  // transport without an error.
  const bool xhttp = transport == QLatin1String(kXhttpTransport) && server.xhttpEnabled;
  // With XHTTP, its own field wins when it is not blank.
  const auto pick = [xhttp](const QString& xhttpValue, const QString& plainValue) {
    return (xhttp && !xhttpValue.trimmed().isEmpty() ? xhttpValue : plainValue).trimmed();
  };
  // An xhttpPort below 1 counts as not set: under XHTTP, with port 443, an xhttpPort of 0 gives
  // 443 and one of 8443 gives 8443. Without XHTTP it is not looked at.
  const std::int64_t port = xhttp && server.xhttpPort >= 1 ? server.xhttpPort : server.port;
  // Lower-cased because the comparisons below are exact: "Reality" has to match as "reality".
  const QString security = pick(server.xhttpSecurity, server.security).toLower();
  const QString serverName = pick(server.xhttpSni, server.sni);
  const QString fingerprint = pick(server.xhttpFingerprint, server.fingerprint);
  QString flow = server.flow.trimmed();
  // Only the exact name is replaced; another flow goes through unchanged, and an empty one adds no
  // flow key.
  if (!xhttp && flow == QLatin1String(kVisionFlow)) flow = QString::fromLatin1(kVisionUdp443Flow);
  const bool reality = security == QLatin1String(kReality);
  const bool tls = security == QLatin1String(kTls);
  // Fragmenting needs a TLS or REALITY handshake: with security "none" the setting is ignored.
  // Both the dialer proxy and the fragment outbound hang on this one flag, so neither appears
  // without the other.
  const bool fragmenting = !fragment.isEmpty() && (reality || tls);

  Json user =
      Json::object({{"id", toStdString(id)},
                    {"encryption", server.encryption.isEmpty() ? std::string(kDefaultEncryption)
                                                               : toStdString(server.encryption)}});
  if (!xhttp && !flow.isEmpty()) user["flow"] = toStdString(flow);

  Json stream = Json::object();
  stream["network"] = xhttp                   ? std::string(kXhttpTransport)
                      : server.type.isEmpty() ? std::string(kDefaultNetwork)
                                              : toStdString(server.type);
  stream["security"] = toStdString(security);
  // security holds one value, so at most one of the two blocks is written; another value gets
  // neither.
  if (reality) {
    stream["realitySettings"] = Json::object({{"serverName", toStdString(serverName)},
                                              {"fingerprint", toStdString(fingerprint)},
                                              {"publicKey", toStdString(server.publicKey)},
                                              {"shortId", toStdString(server.shortId)}});
  }
  if (tls) {
    // The TLS details live in the XHTTP fields, whichever transport is in use.
    Json tlsSettings = Json::object(
        {{"serverName", toStdString(serverName)},
         {"fingerprint",
          toStdString(TrimmedOr(fingerprint, QString::fromLatin1(kDefaultTlsFingerprint)))}});
    if (!server.xhttpAlpn.trimmed().isEmpty()) tlsSettings["alpn"] = AlpnList(server.xhttpAlpn);
    if (!server.xhttpPin.trimmed().isEmpty()) {
      tlsSettings["pinnedPeerCertSha256"] = toStdString(server.xhttpPin.trimmed());
    }
    stream["tlsSettings"] = tlsSettings;
  }
  if (xhttp) {
    // Blank fields are replaced: a blank path becomes "/xhttp", a blank mode "auto". The host
    // falls back to server.sni, not to the serverName picked above.
    stream["xhttpSettings"] = Json::object(
        {{"host", toStdString(TrimmedOr(server.xhttpHost, server.sni))},
         {"path", toStdString(TrimmedOr(server.xhttpPath, QString::fromLatin1(kDefaultXhttpPath)))},
         {"mode", toStdString(TrimmedOr(server.xhttpMode, QString::fromLatin1(kDefaultXhttpMode)))},
         {"xmux", Json::object({{"maxConnections", kXmuxMaxConnections},
                                {"hMaxRequestTimes", kXmuxRequestTimes},
                                {"hMaxReusableSecs", kXmuxReusableSecs}})}});
  }
  if (fragmenting) stream["sockopt"] = Json::object({{"dialerProxy", kFragmentTag}});

  Json outbounds = Json::array();
  const Json vnext = Json::object(
      {{"address", toStdString(server.host)}, {"port", port}, {"users", Json::array({user})}});
  // Stays first in the list: Xray sends traffic that matches no rule to the first outbound.
  outbounds.push_back(Json::object({{"tag", kProxyTag},
                                    {"protocol", "vless"},
                                    {"settings", Json::object({{"vnext", Json::array({vnext})}})},
                                    {"streamSettings", stream}}));
  if (fragmenting) {
    outbounds.push_back(Json::object(
        {{"tag", kFragmentTag},
         {"protocol", "freedom"},
         {"settings",
          Json::object({{"fragment", Json::object({{"packets", toStdString(fragment)},
                                                   {"length", kFragmentLength},
                                                   {"interval", kFragmentInterval}})}})}}));
  }
  // This outbound and the two after it are added whatever the server's settings are, because the
  // fixed routing rules name them.
  outbounds.push_back(
      Json::object({{"tag", kDirectTag}, {"protocol", "freedom"}, {"settings", Json::object()}}));
  outbounds.push_back(Json::object({{"tag", kDnsOutTag}, {"protocol", "dns"}}));
  outbounds.push_back(
      Json::object({{"tag", kBlockTag}, {"protocol", "blackhole"}, {"settings", Json::object()}}));

  const Json config = Json::object({{"log", Json::object({{"loglevel", "none"}})},
                                    {"dns", Dns()},
                                    {"routing", Routing()},
                                    {"inbounds", Json::array({TunInbound()})},
                                    {"outbounds", outbounds}});
  return QString::fromUtf8(encodeJson(config));
}

}  // namespace tovi::app
