// The service's status record and its reports to the service manager. Both the working thread
// and the control thread report; every report writes the whole record.
#pragma once

#include <cstdint>
#include <mutex>

#include "tovi/os/service_host.h"

namespace tovi::service {

class ServiceStatusReporter {
 public:
  explicit ServiceStatusReporter(os::ServiceHost& host) : host_(host) {}
  void Report(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode,
              std::uint32_t checkPoint, std::uint32_t waitHint);

 private:
  os::ServiceHost& host_;
  std::mutex mutex_;
  os::ServiceStatusRecord status_;
};

}  // namespace tovi::service
