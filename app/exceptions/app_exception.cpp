/*
 * Gives the screen-level error kinds their names and builds the exception that carries them.
 */
#include "exceptions/app_exception.h"

namespace tovi::app {

QString toString(AppErrorType type) {
  switch (type) {
    case AppErrorType::noInternet:
      return QStringLiteral("AppErrorType.noInternet");
    case AppErrorType::timeout:
      return QStringLiteral("AppErrorType.timeout");
    case AppErrorType::serverUnavailable:
      return QStringLiteral("AppErrorType.serverUnavailable");
    case AppErrorType::unauthorized:
      return QStringLiteral("AppErrorType.unauthorized");
    case AppErrorType::validation:
      return QStringLiteral("AppErrorType.validation");
    case AppErrorType::unexpected:
      return QStringLiteral("AppErrorType.unexpected");
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return QStringLiteral("AppErrorType.unexpected");
}

// Members initialise in declaration order, so message_ is filled before what_ converts it; what()
// then returns a pointer into storage the exception owns.
AppException::AppException(AppErrorType type, QString message, std::optional<int> statusCode)
    : type_(type),
      message_(std::move(message)),
      statusCode_(statusCode),
      what_(message_.toStdString()) {}

}  // namespace tovi::app
