// Error reports to the backend: at most one per error type every five minutes (on the
// monotonic clock, counted from the last report sent), sent in the background; a report never
// blocks or fails its caller. The reporter is the one road from diagnostics to the backend, so
// it removes the stored secrets and UUID-shaped runs from what it sends. The time of the last
// report of each type belongs to the process, whichever reporter sent it.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "services/api_service.h"
#include "services/device_identity_service.h"
#include "services/secure_store.h"
#include "utils/clock.h"

namespace tovi::app {

inline constexpr std::chrono::minutes kErrorReportInterval{5};

class ClientErrorReporter {
 public:
  // A new backend service (with its own HTTP client) for each report.
  using MakeApi = std::function<std::unique_ptr<ApiService>()>;

  ClientErrorReporter(DeviceIdentityService identity, std::shared_ptr<SecureStore> secrets,
                      MakeApi makeApi = {}, std::shared_ptr<const Clock> clock = Clock::system());

  // Returns at once.
  void report(const QString& errorType, const QString& message,
              const std::optional<QString>& stackTrace = std::nullopt,
              const std::optional<int>& statusCode = std::nullopt);

 private:
  struct Report {
    QString errorType;
    QString message;
    std::optional<QString> stackTrace;
    std::optional<int> statusCode;
  };

  static QCoro::Task<void> _send(DeviceIdentityService identity,
                                 std::shared_ptr<SecureStore> secrets, MakeApi makeApi,
                                 Report report);
  static QCoro::Task<QStringList> _storedSecrets(std::shared_ptr<SecureStore> secrets);

  DeviceIdentityService identity_;
  std::shared_ptr<SecureStore> secrets_;
  MakeApi makeApi_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace tovi::app
