/*
 * Sorts a failure into a kind first and builds the AppException afterwards. The two steps are
 * separate because a network failure needs an awaited reachability probe, and co_await cannot
 * stand in a catch handler.
 */
#include "exceptions/api_error_mapper.h"

#include "exceptions/api_exception.h"
#include "exceptions/error_messages.h"
#include "exceptions/network_error.h"
#include "exceptions/timeout_error.h"
#include "services/network_service.h"

namespace tovi::app {
namespace {

// A malformed response and an unknown failure have no counterpart among the screen's kinds, so
// both become unexpected. The return after the switch covers a value outside the enumerators.
AppErrorType FromApi(ApiErrorType type) {
  switch (type) {
    case ApiErrorType::noInternet:
      return AppErrorType::noInternet;
    case ApiErrorType::timeout:
      return AppErrorType::timeout;
    case ApiErrorType::serverUnavailable:
      return AppErrorType::serverUnavailable;
    case ApiErrorType::unauthorized:
      return AppErrorType::unauthorized;
    case ApiErrorType::validation:
      return AppErrorType::validation;
    case ApiErrorType::malformedResponse:
    case ApiErrorType::unknown:
      return AppErrorType::unexpected;
  }
  return AppErrorType::unexpected;
}

enum class Kind { app, api, timeout, network, other };

// Rethrowing is how the type behind an exception_ptr is found. A null pointer skips the rethrow
// and counts as other.
Kind Classify(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const AppException&) {
    return Kind::app;
  } catch (const ApiException&) {
    return Kind::api;
  } catch (const TimeoutError&) {
    return Kind::timeout;
  } catch (const NetworkError&) {
    return Kind::network;
  } catch (...) {
  }
  return Kind::other;
}

}  // namespace

QCoro::Task<AppException> ApiErrorMapper::map(std::exception_ptr error, HasInternet hasInternet) {
  switch (Classify(error)) {
    case Kind::app:
      try {
        // Rethrown a second time to reach the object itself; it comes back with its type, message
        // and status unchanged.
        std::rethrow_exception(error);
      } catch (const AppException& app) {
        co_return app;
      }
      break;
    case Kind::api:
      try {
        std::rethrow_exception(error);
      } catch (const ApiException& api) {
        co_return AppException(FromApi(api.type()), api.message(), api.statusCode());
      }
      break;
    case Kind::timeout:
      co_return AppException(AppErrorType::timeout, messages::kTimeout);
    // The failure alone does not tell a dead connection from an unreachable server, so the probe
    // decides: true gives serverUnavailable, false gives noInternet.
    case Kind::network: {
      bool online = false;
      try {
        if (hasInternet) {
          online = co_await hasInternet();
        } else {
          online = co_await NetworkService::shared()->hasInternetConnection();
        }
      } catch (...) {
        // A probe that fails counts as offline, which also keeps its exception from leaving the
        // mapper.
        online = false;
      }
      co_return online ? AppException(AppErrorType::serverUnavailable, messages::kGeneric)
                       : AppException(AppErrorType::noInternet, messages::kNoInternet);
    }
    case Kind::other:
      break;
  }
  co_return AppException(AppErrorType::unexpected, messages::kGeneric);
}

}  // namespace tovi::app
