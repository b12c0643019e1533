// How far device registration got.
#pragma once

#include <QString>

#include <optional>

namespace tovi::app {

enum class DeviceRegistrationStatus { notDone, partial, full };

// The stored text: "not_done", "partial", "full".
QString storedText(DeviceRegistrationStatus status);
// The status a stored text names exactly; none for any other text.
std::optional<DeviceRegistrationStatus> registrationStatusFromStored(const QString& text);
// The value's name: "notDone", "partial", "full".
QString nameOf(DeviceRegistrationStatus status);
// "DeviceRegistrationStatus.<name>".
QString toString(DeviceRegistrationStatus status);

}  // namespace tovi::app
