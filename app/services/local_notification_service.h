// The local-notifications facility, initialised once at start-up. It does nothing on this
// platform, and the application never shows a notification.
#pragma once

namespace tovi::app {

class LocalNotificationService {
 public:
  // Initialises the facility unless that was done already; the start-up and its bootstrap may
  // both call it.
  static void init();
  static bool initialized();
};

}  // namespace tovi::app
