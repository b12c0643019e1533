// One entry of the connection plan: a server and one way to reach it.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

#include "model/vpn_server.h"

namespace tovi::app {

// The two transports of a profile: XHTTP, or the server's own network type.
inline constexpr char kXhttpTransport[] = "xhttp";
inline constexpr char kRawTransport[] = "raw";

struct WindowsProfile {
  // The shared record: a latency measured later is seen through the plan too.
  std::shared_ptr<VpnServer> server;
  QString transport = QString::fromLatin1(kRawTransport);
  // TLS fragmenting, lower case: empty (none), "1-3" or "tlshello".
  QString fragment;

  // Server id, transport and fragment joined by "|": 12|xhttp|tlshello, 7|raw| (no fragment).
  static QString key(std::int64_t serverId, const QString& transport, const QString& fragment);
  QString key() const { return key(server->id, transport, fragment); }

  // "xhttp" when the text reads so trimmed and in any case, else "raw".
  static QString normalizedTransport(const QString& transport);
  // Trimmed and in lower case.
  static QString normalizedFragment(const QString& fragment);

  bool operator==(const WindowsProfile&) const = default;
};

}  // namespace tovi::app
