// Links this device to a signed-in account.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <memory>

#include "services/api_service.h"
#include "services/device_identity_service.h"

namespace tovi::app {

class DeviceAttachService {
 public:
  explicit DeviceAttachService(DeviceIdentityService identity,
                               std::shared_ptr<ApiService> api = std::make_shared<ApiService>());

  // Failures pass on.
  QCoro::Task<void> attachCurrentDeviceToUser(std::int64_t userId);

 private:
  DeviceIdentityService identity_;
  std::shared_ptr<ApiService> api_;
};

}  // namespace tovi::app
