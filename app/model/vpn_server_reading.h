// Reading many server records at once (a server list): equal texts of the records read with one
// pool share one copy, since a list repeats most of its texts (type, security, flow, country,
// flag, SNI...) in every server.
#pragma once

#include <QSet>
#include <QString>

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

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

// A record read member by member, as a streaming parse meets the members of its object: the
// same record, or the same failure, as vpnServerFromJson of that object (a key given twice
// counts with its last value), without the object being made.
class VpnServerMembers {
 public:
  static constexpr std::size_t kFieldCount = 33;

  // pool outlives this object.
  explicit VpnServerMembers(TextPool& pool);

  // A record begins: every field as it reads when its key is absent.
  void begin();
  // The field that key names takes the next value; false when no field has that key, and the
  // value is then not read.
  bool select(std::string_view key);
  // The selected field read from the member's value.
  void read(const Json& value);
  // The same for a string value, which the call may take from utf8.
  void readText(std::string& utf8);
  // The record; throws TypeError for a value that broke its field's rule.
  VpnServer finish();

 private:
  static constexpr std::size_t kNoField = kFieldCount;

  TextPool& pool_;
  VpnServer empty_;
  VpnServer server_;
  std::size_t field_ = kNoField;
  // Per field, what its last value's reading threw.
  std::array<std::exception_ptr, kFieldCount> failures_;
};

}  // namespace tovi::app
