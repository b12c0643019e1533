// The Xray configuration the application sends with `start`: a TUN inbound and one VLESS outbound
// to the chosen server, with REALITY or TLS, the server's own transport or XHTTP, and optionally a
// fragmenting outbound in front of it. The service rewrites it for the machine; the tags and the
// shape of the routing rules are what that rewrite relies on.
#pragma once

#include <QString>

#include "model/vpn_server.h"

namespace tovi::app {

class XrayClientConfig {
 public:
  // Compact JSON with every object's keys in their fixed order. fragment is the profile's
  // fragmenting setting (empty for none), transport "xhttp" or "raw"; XHTTP is used only when
  // the server enables it. Throws StateError when the client id is blank.
  static QString buildWindowsXrayConfig(const VpnServer& server, const QString& clientId,
                                        const QString& fragment, const QString& transport);
};

}  // namespace tovi::app
