#include "services/local_notification_service.h"

#include <atomic>

namespace tovi::app {
namespace {

std::atomic<bool> initializedFlag{false};

}  // namespace

void LocalNotificationService::init() {
  if (initializedFlag) return;
  // The facility has nothing to set up here and always succeeds.
  initializedFlag = true;
}

bool LocalNotificationService::initialized() {
  return initializedFlag;
}

}  // namespace tovi::app
