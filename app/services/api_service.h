// Every backend call besides the sign-in service's: device registration and attachment, the
// access status, the temporary key session, usage, servers, plans, history, the messenger link
// and error reports; and the selected server in the encrypted store.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/vpn_server.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "utils/json_value.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kAccessStatusTimeout{5000};
inline constexpr std::chrono::milliseconds kDeviceUsageTimeout{8000};
inline constexpr std::chrono::milliseconds kTelegramUrlTimeout{8000};

class ApiService {
 public:
  // Every instance has its own HTTP client; all share the process's AuthService unless given.
  explicit ApiService(std::shared_ptr<AuthService> auth = AuthService::shared(),
                      std::shared_ptr<const NetworkService> network = NetworkService::shared(),
                      TimeScale scale = {});

  QCoro::Task<Json> fetchAccessStatus(QString deviceUid, std::int64_t serverId);
  QCoro::Task<Json> attachDeviceToUser(QString deviceUid, std::int64_t userId);
  QCoro::Task<Json> fetchDeviceUsage(QString deviceUid);
  QCoro::Task<Json> registerDevice(QString deviceUid, QString uidSource);
  QCoro::Task<Json> requestTempKeySession(QString deviceUid);
  // Every server's record (available or not), in the backend's order.
  QCoro::Task<std::vector<std::shared_ptr<VpnServer>>> fetchServers();
  // Never fails: none for any failure.
  QCoro::Task<std::optional<QString>> fetchTelegramUrl();
  QCoro::Task<std::vector<Json>> fetchPlans();
  QCoro::Task<std::vector<Json>> fetchSubscriptionHistory();
  QCoro::Task<Json> fetchUserUsageTotal();
  // Best effort: never fails.
  QCoro::Task<void> logClientError(std::optional<QString> appVersion, QString deviceUid,
                                   QString errorType, QString message,
                                   std::optional<QString> stackTrace,
                                   std::optional<int> statusCode);

  QCoro::Task<void> setServer(VpnServer server);
  QCoro::Task<std::optional<VpnServer>> getServer();
  void resetHttpConnections();

  const std::shared_ptr<AuthService>& authService() const { return auth_; }

 private:
  QUrl _url(const QString& path) const;
  QCoro::Task<HttpResponse> _authorizedGet(QString path);
  QCoro::Task<HttpResponse> _authorizedPost(QString path, Json body,
                                            std::chrono::milliseconds timeout = kApiRequestTimeout);
  QCoro::Task<HttpResponse> _accessStatusAttempt(QUrl url, QByteArray body, bool anonymous,
                                                 HttpHeaders* latest);
  // The flights bounded by a time-out run on after it and may outlive this service: they hold
  // their own references, never `this`.
  static QCoro::Task<Json> _fetchDeviceUsage(std::shared_ptr<AuthService> auth,
                                             std::shared_ptr<ApiClient> client, QUrl url,
                                             QString deviceUid);
  static QCoro::Task<std::optional<QString>> _fetchTelegramUrl(std::shared_ptr<ApiClient> client,
                                                               QUrl address);

  std::shared_ptr<AuthService> auth_;
  TimeScale scale_;
  std::shared_ptr<ApiClient> client_;
};

}  // namespace tovi::app
