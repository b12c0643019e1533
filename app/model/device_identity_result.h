// The device uid the application sends as device_uid, with where it came from.
#pragma once

#include <QString>

namespace tovi::app {

struct DeviceIdentityResult {
  QString deviceUid;
  // "windows_machine_id", "fallback_local_uuid", "unknown", "cached" or a stored tag.
  QString source;
  QString platform = QStringLiteral("windows");

  bool operator==(const DeviceIdentityResult&) const = default;
};

}  // namespace tovi::app
