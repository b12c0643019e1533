// The backend's answer to a temporary key session request: whether the device may run a
// temporary tunnel, for how long, and how many free sessions are left today.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <optional>

#include "utils/json_value.h"

namespace tovi::app {

struct TemporaryKeySession {
  // Granted only by a boolean true.
  bool allowed = false;
  // Always within 1 s .. 24 h (see sessionLength).
  std::chrono::seconds duration{600};
  // Sessions left today; 0 when absent or not a number.
  qint64 remaining = 0;

  // The whole minutes of the duration, rounded up, as the announcement shows them.
  qint64 minutes() const;

  static TemporaryKeySession fromJson(const Json& reply);

  // The length a temporary tunnel runs for: none, zero or negative seconds give the default
  // 600 s (a tunnel that ends at once would give the user nothing); more than a day is cut to a
  // day (the free sessions are counted per day, and the timer's milliseconds stay small).
  static std::chrono::seconds sessionLength(std::optional<qint64> seconds);
};

}  // namespace tovi::app
