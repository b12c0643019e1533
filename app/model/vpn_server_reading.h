// Reading many server records at once (a server list): equal texts of the records read with one
// pool share one copy, since a list repeats most of its texts (type, security, flow, country,
// flag, SNI...) in every server.
#pragma once

#include <QSet>
#include <QString>

#include "model/vpn_server.h"
#include "utils/json_value.h"

namespace tovi::app {

class TextPool {
 public:
  QString take(QString text);

 private:
  QSet<QString> texts_;
};

// VpnServer::fromJson, its texts shared through the pool with the other records read with it.
VpnServer vpnServerFromJson(const Json& object, TextPool& pool);

}  // namespace tovi::app
