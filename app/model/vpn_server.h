// One VPN server profile as the backend describes it. Reading is tolerant: numbers may come as
// text, flags as booleans, numbers or text, and missing keys take defaults.
#pragma once

#include <QString>

#include <cstdint>

#include "utils/json_value.h"

namespace tovi::app {

struct VpnServer {
  std::int64_t id = 0;
  QString name;
  QString host;
  std::int64_t port = 0;
  QString type;
  QString certDomain;
  QString fingerprint;
  QString publicKey;
  QString shortId;
  QString country;
  QString flag;
  std::int64_t latency = 0;  // ms of a TCP connect; written by the latency test
  QString serverPaymentType;
  std::int64_t trafficUsed = 0;
  std::int64_t trafficLimit = 0;
  bool available = false;
  QString sni;
  QString uuid;
  QString ptype;
  QString security;
  QString flow;
  QString encryption;
  bool allowFragmentFallback = false;
  bool xhttpEnabled = false;
  QString xhttpHost;
  std::int64_t xhttpPort = 0;
  QString xhttpPath = QStringLiteral("/xhttp");
  QString xhttpMode = QStringLiteral("auto");
  QString xhttpSecurity;
  QString xhttpSni;
  QString xhttpAlpn;
  QString xhttpPin;  // pinned peer certificate SHA-256
  QString xhttpFingerprint;

  // Throws TypeError only for a latency that is not a whole number.
  static VpnServer fromJson(const Json& object);
  // All 33 keys in their fixed order.
  Json toJson() const;

  bool operator==(const VpnServer&) const = default;
};

}  // namespace tovi::app
