// The backend's answer to whether this device may start a tunnel on a server.
#pragma once

#include <QString>

#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

struct AccessStatus {
  // Granted only by a boolean true: 1 or "true" do not grant.
  bool canStart = false;
  // The text forms; none when absent or null.
  std::optional<QString> reason;
  std::optional<QString> message;

  static AccessStatus fromJson(const Json& reply);
};

}  // namespace tovi::app
