/*
 * Links this device to a user by fetching or creating the device's id and then sending it to the
 * backend.
 */
#include "services/device_attach_service.h"

namespace tovi::app {

DeviceAttachService::DeviceAttachService(DeviceIdentityService identity,
                                         std::shared_ptr<ApiService> api)
    : identity_(std::move(identity)), api_(std::move(api)) {}

QCoro::Task<void> DeviceAttachService::attachCurrentDeviceToUser(std::int64_t userId) {
  const DeviceIdentityResult device = co_await identity_.getOrCreateDeviceUid();
  // The reply's content is ignored; only an exception tells the awaiting caller of a failure.
  const Json reply = co_await api_->attachDeviceToUser(device.deviceUid, userId);
  (void)reply;
}

}  // namespace tovi::app
