/*
 * Converts a registration status to its stored text and its name, and stored text back to a
 * status, all from one table.
 */
#include "model/device_registration_status.h"

namespace tovi::app {
namespace {

struct Names {
  DeviceRegistrationStatus status;
  const char* stored;
  const char* name;
};

// A new status needs a row here; without one, NamesOf falls back to the first row and the status
// would be stored as "not_done".
constexpr Names kNames[] = {
    {DeviceRegistrationStatus::notDone, "not_done", "notDone"},
    {DeviceRegistrationStatus::partial, "partial", "partial"},
    {DeviceRegistrationStatus::full, "full", "full"},
};

const Names& NamesOf(DeviceRegistrationStatus status) {
  for (const Names& names : kNames) {
    if (names.status == status) return names;
  }
  return kNames[0];
}

}  // namespace

QString storedText(DeviceRegistrationStatus status) {
  return QString::fromLatin1(NamesOf(status).stored);
}

// Only the stored column is compared, so the name "notDone" gives none.
std::optional<DeviceRegistrationStatus> registrationStatusFromStored(const QString& text) {
  for (const Names& names : kNames) {
    if (text == QLatin1String(names.stored)) return names.status;
  }
  return std::nullopt;
}

QString nameOf(DeviceRegistrationStatus status) {
  return QString::fromLatin1(NamesOf(status).name);
}

QString toString(DeviceRegistrationStatus status) {
  return QStringLiteral("DeviceRegistrationStatus.") + nameOf(status);
}

}  // namespace tovi::app
