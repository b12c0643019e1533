// The internet reachability probe: the connectivity facility first, then a name look-up.
#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kReachabilityLookupTimeout{3000};

class NetworkService {
 public:
  explicit NetworkService(QString host = QString(), TimeScale scale = {});
  virtual ~NetworkService() = default;

  // Never throws: every failure, the time-out included, gives false.
  virtual QCoro::Task<bool> hasInternetConnection() const;

  // The one stateless instance the process shares.
  static std::shared_ptr<const NetworkService> shared();

 private:
  QString host_;
  TimeScale scale_;
};

}  // namespace tovi::app
