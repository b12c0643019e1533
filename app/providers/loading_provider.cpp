/*
 * Signals the fields that changed since the last notification, and turns a failed load's exception
 * into a log line and a user sentence.
 */
#include "providers/loading_provider.h"

#include "exceptions/api_error_mapper.h"
#include "providers/notified_field.h"
#include "utils/app_logger.h"

namespace tovi::app {

void LoadingProvider::notify() {
  notifyField(this, isLoading_, notifiedLoading_, &LoadingProvider::isLoadingChanged);
  notifyField(this, error_, notifiedError_, &LoadingProvider::errorChanged);
  notifyFields();
}

// Static, with parameters held by value, because the holder may be destroyed while the mapping is
// awaited.
QCoro::Task<std::optional<QString>> LoadingProvider::mappedFailure(QString failureLine,
                                                                   std::exception_ptr failure) {
  // Stays as the logged text when the thrown value is not a std::exception.
  QString text = QStringLiteral("unknown error");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = QString::fromUtf8(error.what());
  } catch (...) {
  }
  AppLogger::log(failureLine + text);
  const AppException mapped = co_await ApiErrorMapper::map(failure);
  co_return mapped.message();
}

}  // namespace tovi::app
