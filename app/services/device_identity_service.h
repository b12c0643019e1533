// The device uid sent to the backend as device_uid: derived once from the machine identity that
// the host answers on the "device_identity" channel (or a random fallback) and kept, scrambled,
// in the preferences. The derivation is single-flight for the whole process, so overlapping
// first calls agree on one uid.
#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include "model/device_identity_result.h"
#include "services/preferences_store.h"
#include "tovi/channel/method_channel.h"
#include "utils/time_scale.h"

namespace tovi::app {

// An unanswered identity call would hold up sign-in, registration and the usage load.
inline constexpr std::chrono::milliseconds kDeviceIdentityCallTimeout{5000};

class DeviceIdentityService {
 public:
  DeviceIdentityService(std::shared_ptr<PreferencesStore> preferences,
                        std::shared_ptr<channel::MethodChannel> channel, TimeScale scale = {});

  QCoro::Task<DeviceIdentityResult> getOrCreateDeviceUid();

  static QString _normalizeNativeId(const QString& id);
  // Lower-case hex SHA-256 of the text's UTF-8 bytes.
  static QString _sha256(const QString& text);
  static QString _generateFallbackDeviceUid();

 private:
  struct NativeId {
    QString id;
    QString source;
  };

  QCoro::Task<DeviceIdentityResult> _deriveDeviceUid();
  QCoro::Task<std::optional<NativeId>> _getNativeDeviceId();
  // The stored value when it has the shape this service writes, else empty (a value written
  // under another scrambler key unscrambles to junk).
  QString _readStored(const char* key, bool (*valid)(const QString&)) const;

  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<channel::MethodChannel> channel_;
  TimeScale scale_;
};

}  // namespace tovi::app
