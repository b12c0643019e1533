// Turns any failure into the AppException whose message a screen shows unchanged.
#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>

#include "exceptions/app_exception.h"

namespace tovi::app {

class ApiErrorMapper {
 public:
  using HasInternet = std::function<QCoro::Task<bool>()>;

  // Never throws. hasInternet runs only for socket and HTTP-client failures; without one, the
  // shared reachability probe runs.
  static QCoro::Task<AppException> map(std::exception_ptr error, HasInternet hasInternet = {});
};

}  // namespace tovi::app
