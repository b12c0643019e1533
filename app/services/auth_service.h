// The sign-in session: tokens, expiry and the cached account in the encrypted store; the
// single-flight token look-up and refresh (shared by the whole process); the request headers;
// the account request with one refresh-and-retry; the sign-in by access code.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "model/user.h"
#include "services/http_response.h"
#include "services/network_service.h"
#include "services/secure_store.h"
#include "utils/json_value.h"
#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kAuthRequestTimeout{15000};
// A stored token is not sent when it expires within this margin.
inline constexpr std::chrono::seconds kTokenExpiryMargin{20};
inline constexpr int kDefaultTokenMinutes = 15;

class AuthService {
 public:
  using Send = std::function<QCoro::Task<HttpResponse>(HttpHeaders)>;

  explicit AuthService(std::shared_ptr<SecureStore> store, QUrl baseUrl = QUrl(),
                       std::shared_ptr<const NetworkService> network = NetworkService::shared(),
                       TimeScale scale = {});

  // The instance every ApiService shares (the user's encrypted store, the build's backend).
  static std::shared_ptr<AuthService> shared();

  QCoro::Task<std::optional<QString>> getAccessToken();
  QCoro::Task<std::optional<QString>> getRefreshToken();
  QCoro::Task<std::optional<QDateTime>> getExpiration();
  QCoro::Task<void> setTokens(QString accessToken, QDateTime expiresAt, QString refreshToken);
  QCoro::Task<void> clearTokens();
  QCoro::Task<std::optional<User>> getUser();
  QCoro::Task<void> setUser(User user);

  // A token that may be sent now (refreshed when needed), or none.
  QCoro::Task<std::optional<QString>> validAccessToken();
  QCoro::Task<Json> refreshTokens();
  // After a 401 on a request sent with sentToken: true when a newer token is now stored.
  QCoro::Task<bool> forceRefreshTokens(std::optional<QString> sentToken);

  HttpHeaders _basicHeaders() const;
  QCoro::Task<HttpHeaders> _authorizedHeaders();
  // Sends with the authorized headers; on 401 refreshes once and resends; a final 401 ends
  // the session. Gives the final response whatever its status.
  QCoro::Task<HttpResponse> sendWithRefreshRetry(Send send);

  QCoro::Task<HttpResponse> authorizedGet();
  QCoro::Task<Json> loginByCode(QString code, QString deviceUid);

  // The token behind "Bearer " of the Authorization header, if any.
  static std::optional<QString> bearerToken(const HttpHeaders& headers);
  static QString _safeExceptionMessage(const QString& text);

  const QUrl& baseUrl() const { return baseUrl_; }
  const std::shared_ptr<SecureStore>& store() const { return store_; }

 private:
  QCoro::Task<std::optional<QString>> _resolveAccessToken();
  QCoro::Task<std::optional<QString>> _refreshAndStore();
  QCoro::Task<std::optional<QString>> _performRefreshAndStore();
  QCoro::Task<HttpResponse> _executeRequest(QByteArray method, QString path, QByteArray body,
                                            HttpHeaders headers);
  QCoro::Task<HttpResponse> _postJson(QString path, Json body);
  Json _decodeObjectResponse(const HttpResponse& response) const;
  [[noreturn]] void _throwForStatus(int status, const Json& reply,
                                    const QString& unauthorizedFallback) const;

  std::shared_ptr<SecureStore> store_;
  QUrl baseUrl_;
  std::shared_ptr<const NetworkService> network_;
  TimeScale scale_;
};

}  // namespace tovi::app
