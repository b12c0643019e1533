// Device registration: registers this machine with the backend (up to three attempts while the
// backend is still provisioning), keeps the device's proxy-core client id in the encrypted store
// and the rest of the registration state in the preferences, and skips all of it once a
// complete registration is stored. One registration runs at a time in the whole process; a
// forced repair gets a run of its own.
#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "model/device_registration_status.h"
#include "services/api_service.h"
#include "services/device_identity_service.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"
#include "utils/json_value.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr int kRegistrationAttempts = 3;
// Waited after attempt n: n times this.
inline constexpr std::chrono::milliseconds kRegistrationRetryStep{400};

class DeviceBootstrapService {
 public:
  DeviceBootstrapService(std::shared_ptr<PreferencesStore> preferences,
                         std::shared_ptr<SecureStore> secureStore, DeviceIdentityService identity,
                         std::shared_ptr<ApiService> api = std::make_shared<ApiService>(),
                         TimeScale scale = {});

  QCoro::Task<void> registerDeviceIfNeeded(bool forceRefresh = false);
  QCoro::Task<void> clearDeviceVpnCredentials();

  // The stored client id; one that an earlier version left in the preferences moves to the
  // encrypted store first.
  QCoro::Task<QString> _readClientId();
  DeviceRegistrationStatus _readRegistrationStatus() const;

  // Reply readers.
  static std::optional<std::int64_t> _readDeviceId(const Json& reply);
  static std::optional<QString> _readText(const Json& reply, const char* key);
  static bool _isProvisioningComplete(const Json& reply);
  static DeviceRegistrationStatus _parseRegistrationStatus(const Json& reply);
  static QString _maskValue(const QString& value);
  static QString _safeLogMessage(const std::optional<QString>& message);

 private:
  QCoro::Task<bool> _registerDeviceIfNeededInternal(bool forceRefresh);
  QCoro::Task<bool> _runRegistration(bool forceRefresh);
  QCoro::Task<Json> _registerDeviceWithStartupRetry(QString uid, QString source);
  void _saveRegistrationStatus(DeviceRegistrationStatus status);
  void _setScrambled(const char* key, const QString& value);

  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<SecureStore> secureStore_;
  DeviceIdentityService identity_;
  std::shared_ptr<ApiService> api_;
  TimeScale scale_;
};

}  // namespace tovi::app
