/*
 * Gives the API error kinds their log names and builds the exception that carries them.
 */
#include "exceptions/api_exception.h"

namespace tovi::app {

QString toString(ApiErrorType type) {
  // With no default label, compilers can warn when a new enumerator lacks a name here.
  switch (type) {
    case ApiErrorType::noInternet:
      return QStringLiteral("ApiErrorType.noInternet");
    case ApiErrorType::timeout:
      return QStringLiteral("ApiErrorType.timeout");
    case ApiErrorType::serverUnavailable:
      return QStringLiteral("ApiErrorType.serverUnavailable");
    case ApiErrorType::unauthorized:
      return QStringLiteral("ApiErrorType.unauthorized");
    case ApiErrorType::validation:
      return QStringLiteral("ApiErrorType.validation");
    case ApiErrorType::malformedResponse:
      return QStringLiteral("ApiErrorType.malformedResponse");
    case ApiErrorType::unknown:
      return QStringLiteral("ApiErrorType.unknown");
  }
  return QStringLiteral("ApiErrorType.unknown");
}

// The text for what() is made from the member, as the parameter has been moved from by then. This
// relies on message_ being declared before what_.
ApiException::ApiException(ApiErrorType type, QString message, std::optional<int> statusCode)
    : type_(type),
      message_(std::move(message)),
      statusCode_(statusCode),
      what_(message_.toStdString()) {}

}  // namespace tovi::app
