/*
 * Keeps a sign-in session in a secure store and sends HTTP requests for it. A request through
 * sendWithRefreshRetry takes its headers from _authorizedHeaders, which asks validAccessToken for
 * a stored token or, near expiry, a refreshed one; a 401 leads to one forced refresh and one
 * resend. Both refresh paths meet in _refreshAndStore, whose process-wide slot lets concurrent
 * callers share one request. Sign-in and refresh replies pass through _decodeObjectResponse and
 * _throwForStatus, which turn failures into ApiException. A refused refresh, or a 401 on the final
 * response, clears the tokens and the cached user together.
 */
#include "services/auth_service.h"

#include <QNetworkAccessManager>

#include "exceptions/api_exception.h"
#include "exceptions/error_messages.h"
#include "exceptions/type_error.h"
#include "services/cached_secure_store.h"
#include "services/http_transport.h"
#include "services/keychain_secure_store.h"
#include "services/server_text.h"
#include "tovi/app/build_settings.h"
#include "utils/app_logger.h"
#include "utils/flight_slot.h"

namespace tovi::app {
namespace {

// These texts name entries already saved on users' machines, so a changed one leaves its old value
// unread. ClientErrorReporter repeats the token and user keys to find what it must remove from
// reports; keep both places equal.
constexpr char kAccessTokenKey[] = "access_token";
constexpr char kRefreshTokenKey[] = "refresh_token";
constexpr char kExpiresAtKey[] = "expires_at";
constexpr char kUserKey[] = "user";

constexpr char kRefreshPath[] = "/api/refresh";
constexpr char kMePath[] = "/api/me";
constexpr char kLoginPath[] = "/api/login_by_code";

// The trailing space is part of the prefix: _authorizedHeaders puts the token straight behind it
// and bearerToken cuts by the length of this array.
constexpr char kBearer[] = "Bearer ";
constexpr char kInvalidAuthData[] = "The server returned invalid authentication data.";
constexpr char kInvalidResponse[] = "The server returned an invalid response.";
constexpr char kWrongCode[] = "The access code is incorrect or expired.";
constexpr char kValidationFallback[] = "Please check the submitted information.";
constexpr char kTooManyAttempts[] = "Too many attempts. Please wait and try again.";
constexpr char kUnreachable[] = "Could not reach the authentication server: ";
constexpr char kUnreachableBare[] = "Could not reach the authentication server. Please try again.";
constexpr char kLoginIncomplete[] = "The login request could not be completed. Please try again.";
constexpr char kHttpStatusText[] = "The authentication server returned HTTP %1.";
// Counted in QString's UTF-16 units, before the ellipsis is added.
constexpr int kSafeTextLimit = 300;
constexpr const char* kSafeTextPrefixes[] = {
    "Exception: ", "ClientException: ", "SocketException: ", "HandshakeException: "};

using TokenSlot = FlightSlot<std::optional<QString>>;

// The process-wide single-flight slots.
TokenSlot& ValidTokenSlot() {
  static TokenSlot slot;
  return slot;
}

// Kept apart from ValidTokenSlot because a token look-up can start a refresh from inside its own
// flight. With one slot for both, that refresh would join the flight it belongs to and wait for
// itself.
TokenSlot& RefreshSlot() {
  static TokenSlot slot;
  return slot;
}

// The text carries no UTC offset, and ParseIso reads a text without one as local time, so the two
// agree as long as the zone of the machine stays the same.
QString IsoLocal(const QDateTime& time) {
  // Microseconds as the stored form has them; Qt keeps milliseconds.
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         QStringLiteral("000");
}

// Gives none for blank or unparsable text. An offset or "Z" behind the fraction survives the cut,
// since only digits are counted.
std::optional<QDateTime> ParseIso(QString text) {
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Cut a fraction to milliseconds, which is what Qt reads.
  const qsizetype dot = text.indexOf(QLatin1Char('.'));
  if (dot >= 0) {
    qsizetype end = dot + 1;
    while (end < text.size() && text[end].isDigit()) ++end;
    // For "2024-05-01T10:00:00.123456" the dot is at 19 and end at 26: six digits, so three
    // characters are removed from position 23 and ".123" remains.
    if (end - dot - 1 > 3) text.remove(dot + 4, end - dot - 4);
  }
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

// Keeps "nothing stored" apart from "blank text stored"; callers here test for both.
std::optional<QString> Trimmed(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  return value->trimmed();
}

}  // namespace

// An empty baseUrl selects the backend address of the build settings.
AuthService::AuthService(std::shared_ptr<SecureStore> store, QUrl baseUrl,
                         std::shared_ptr<const NetworkService> network, TimeScale scale)
    : store_(std::move(store)),
      baseUrl_(baseUrl.isEmpty() ? QUrl(QString::fromUtf8(build::kBackendBaseUrl))
                                 : std::move(baseUrl)),
      network_(std::move(network)),
      scale_(scale) {}

// Built at the first call, and only once even when threads race for it, then kept for the life of
// the process.
std::shared_ptr<AuthService> AuthService::shared() {
  // The process's one way to the user's keychain: what it remembers stays true (see the store).
  static const auto instance = std::make_shared<AuthService>(
      std::make_shared<CachedSecureStore>(std::make_shared<KeychainSecureStore>()));
  return instance;
}

QCoro::Task<std::optional<QString>> AuthService::getAccessToken() {
  co_return co_await store_->read(QString::fromLatin1(kAccessTokenKey));
}

QCoro::Task<std::optional<QString>> AuthService::getRefreshToken() {
  co_return co_await store_->read(QString::fromLatin1(kRefreshTokenKey));
}

// An expiry that cannot be parsed comes back as none, just like a missing one, and
// _resolveAccessToken then treats the token as due for a refresh.
QCoro::Task<std::optional<QDateTime>> AuthService::getExpiration() {
  const std::optional<QString> text = co_await store_->read(QString::fromLatin1(kExpiresAtKey));
  if (!text) co_return std::nullopt;
  co_return ParseIso(*text);
}

// Three separate writes, not one transaction: if one throws, those after it do not run. The expiry
// goes last, so the new lifetime is not recorded before the tokens it belongs to.
QCoro::Task<void> AuthService::setTokens(QString accessToken, QDateTime expiresAt,
                                         QString refreshToken) {
  co_await store_->write(QString::fromLatin1(kAccessTokenKey), accessToken);
  co_await store_->write(QString::fromLatin1(kRefreshTokenKey), refreshToken);
  co_await store_->write(QString::fromLatin1(kExpiresAtKey), IsoLocal(expiresAt));
}

// The cached user goes too, because _authorizedHeaders takes a user without a token for an expired
// session and throws; with both gone, the next request counts as signed out.
QCoro::Task<void> AuthService::clearTokens() {
  co_await store_->remove(QString::fromLatin1(kAccessTokenKey));
  co_await store_->remove(QString::fromLatin1(kRefreshTokenKey));
  co_await store_->remove(QString::fromLatin1(kExpiresAtKey));
  co_await store_->remove(QString::fromLatin1(kUserKey));
}

// A cached user that is not a JSON object, or that User::fromJson rejects by throwing, is logged
// where an error was thrown, deleted, and reported as no user.
QCoro::Task<std::optional<User>> AuthService::getUser() {
  const QString key = QString::fromLatin1(kUserKey);
  const std::optional<QString> text = co_await store_->read(key);
  if (!text || text->trimmed().isEmpty()) co_return std::nullopt;
  std::optional<User> user;
  bool invalid = false;
  try {
    const Json value = parseJson(*text);
    if (value.is_object()) {
      user = User::fromJson(value);
    } else {
      invalid = true;
    }
  } catch (const std::exception& error) {
    AppLogger::log(QStringLiteral("AuthService.getUser invalid cached user: ") +
                   QString::fromUtf8(error.what()));
    invalid = true;
  }
  // Done after the handler because C++ does not allow co_await inside a catch block; the flag
  // carries the result out.
  if (invalid) co_await store_->remove(key);
  co_return user;
}

QCoro::Task<void> AuthService::setUser(User user) {
  co_await store_->write(QString::fromLatin1(kUserKey),
                         QString::fromUtf8(encodeJson(user.toJson())));
}

QCoro::Task<std::optional<QString>> AuthService::validAccessToken() {
  // The flight may outlive this instance: it runs on a copy (the store, the address, the
  // probe), which it keeps until it ends.
  const TokenSlot::Start start = [self = std::make_shared<AuthService>(*this)] {
    return self->_resolveAccessToken();
  };
  co_return co_await ValidTokenSlot().share(start);
}

// The stored token is used only while more than kTokenExpiryMargin remains: one that expires at
// 12:00:00 is given out before 11:59:40, and from then on a refresh is made. None means there is
// no refresh token or the server refused it; other refresh errors, such as a timeout, are thrown
// to the caller.
QCoro::Task<std::optional<QString>> AuthService::_resolveAccessToken() {
  const std::optional<QString> token = co_await getAccessToken();
  const std::optional<QDateTime> expiry = co_await getExpiration();
  if (token && !token->isEmpty() && expiry &&
      QDateTime::currentDateTime() < expiry->addSecs(-kTokenExpiryMargin.count())) {
    co_return token;
  }
  const std::optional<QString> storedRefresh = co_await getRefreshToken();
  const std::optional<QString> refresh = Trimmed(storedRefresh);
  if (refresh && !refresh->isEmpty()) {
    const std::optional<QString> refreshed = co_await _refreshAndStore();
    co_return refreshed;
  }
  co_return std::nullopt;
}

// Used by both the expiry check and the 401 path, so that the stored refresh token is not sent
// twice at the same time while its reply is about to replace it. The flight runs on a copy of this
// object, as in validAccessToken.
QCoro::Task<std::optional<QString>> AuthService::_refreshAndStore() {
  const TokenSlot::Start start = [self = std::make_shared<AuthService>(*this)] {
    return self->_performRefreshAndStore();
  };
  co_return co_await RefreshSlot().share(start);
}

// Only an unauthorized error ends the session; that type covers a 401, a 403 and a missing refresh
// token. With any other ApiException, such as no internet, the stored tokens stay for a later
// attempt.
QCoro::Task<std::optional<QString>> AuthService::_performRefreshAndStore() {
  Json reply;
  bool sessionEnded = false;
  try {
    reply = co_await refreshTokens();
  } catch (const ApiException& error) {
    if (error.type() != ApiErrorType::unauthorized) throw;
    sessionEnded = true;
  }
  if (sessionEnded) {
    co_await clearTokens();
    co_return std::nullopt;
  }
  // A missing or null field becomes empty text, which the check further down rejects.
  auto tokenText = [&reply](const char* key) -> QString {
    auto found = reply.find(key);
    return found == reply.end() || found->is_null() ? QString() : textForm(*found).trimmed();
  };
  const QString accessToken = tokenText("accessToken");
  const QString refreshToken = tokenText("refreshToken");
  long long minutes = kDefaultTokenMinutes;
  if (auto found = reply.find("expiresInMinutes"); found != reply.end() && !found->is_null()) {
    if (!found->is_number()) {
      throw TypeError(std::string("type '") + found->type_name() +
                      "' is not a subtype of type 'num?' (key expiresInMinutes)");
    }
    // A fraction is dropped: 7.9 becomes 7 minutes.
    minutes = static_cast<long long>(found->get<double>());
  }
  // Checked before anything is stored, so an incomplete reply leaves the former pair in place.
  if (accessToken.isEmpty() || refreshToken.isEmpty()) {
    throw ApiException(ApiErrorType::malformedResponse, kInvalidAuthData);
  }
  // The lifetime counts from the arrival of the reply by the local clock. The default of 15
  // minutes gives 900 seconds, of which the margin leaves 880 for use.
  const QDateTime expiresAt = QDateTime::currentDateTime().addSecs(minutes * 60);
  co_await setTokens(accessToken, expiresAt, refreshToken);
  co_return accessToken;
}

// Only asks the server; storing the reply is up to _performRefreshAndStore. Trimming serves the
// emptiness check, while the text sent is the one stored.
QCoro::Task<Json> AuthService::refreshTokens() {
  const std::optional<QString> storedRefresh = co_await getRefreshToken();
  const std::optional<QString> refresh = Trimmed(storedRefresh);
  if (!refresh || refresh->isEmpty()) {
    throw ApiException(ApiErrorType::unauthorized, messages::kSessionExpired);
  }
  const HttpResponse response = co_await _postJson(QString::fromLatin1(kRefreshPath), [&] {
    return Json{{"refresh_token", toStdString(*storedRefresh)}};
  }());
  const Json reply = _decodeObjectResponse(response);
  if (response.statusCode != 200) {
    _throwForStatus(response.statusCode, reply, QString::fromUtf8(messages::kSessionExpired));
  }
  co_return reply;
}

// If two requests went out with token A and both got a 401, the first refresh stores B; the second
// caller then finds B instead of A and gets true without another request. Without a sentToken this
// shortcut is skipped. A missing refresh token gives false here, where refreshTokens would throw.
QCoro::Task<bool> AuthService::forceRefreshTokens(std::optional<QString> sentToken) {
  const std::optional<QString> stored = co_await getAccessToken();
  if (sentToken && stored && !stored->isEmpty() && *stored != *sentToken) co_return true;
  const std::optional<QString> storedRefresh = co_await getRefreshToken();
  const std::optional<QString> refresh = Trimmed(storedRefresh);
  if (!refresh || refresh->isEmpty()) co_return false;
  const std::optional<QString> token = co_await _refreshAndStore();
  co_return token.has_value() && !token->isEmpty();
}

HttpHeaders AuthService::_basicHeaders() const {
  return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
          {QStringLiteral("Accept"), QStringLiteral("application/json")}};
}

// With neither a user nor a token the plain headers are returned and the request goes out
// unauthenticated; a user without a token throws instead.
QCoro::Task<HttpHeaders> AuthService::_authorizedHeaders() {
  HttpHeaders headers = _basicHeaders();
  // The user must be read before the token: a refused refresh inside validAccessToken clears the
  // cached user, and a later read would mistake the ended session for one that was never signed
  // in.
  const std::optional<User> user = co_await getUser();
  const std::optional<QString> token = co_await validAccessToken();
  const bool hasToken = token && !token->isEmpty();
  if (user && !hasToken) {
    throw ApiException(ApiErrorType::unauthorized, messages::kSessionExpired);
  }
  if (hasToken) {
    const QString bearer = QString::fromLatin1(kBearer) + *token;
    headers.append({QStringLiteral("Authorization"), bearer});
    headers.append({QStringLiteral("X-Authorization"), bearer});
  }
  co_return headers;
}

// The match is case-sensitive. sizeof counts the terminating zero, so 8 - 1 = 7 characters are
// dropped.
std::optional<QString> AuthService::bearerToken(const HttpHeaders& headers) {
  const QString value = headerValue(headers, QStringLiteral("Authorization"));
  if (!value.startsWith(QLatin1String(kBearer))) return std::nullopt;
  return value.mid(static_cast<qsizetype>(sizeof(kBearer) - 1));
}

// send may be called twice, so it must be able to build its request anew each time. The token
// compared in forceRefreshTokens comes from the headers really sent, as the store may hold a newer
// one by then.
QCoro::Task<HttpResponse> AuthService::sendWithRefreshRetry(Send send) {
  HttpHeaders headers = co_await _authorizedHeaders();
  HttpResponse response = co_await send(headers);
  bool refreshed = false;
  if (response.statusCode == 401) refreshed = co_await forceRefreshTokens(bearerToken(headers));
  if (refreshed) {
    // Built again because the first set still carries the rejected token.
    headers = co_await _authorizedHeaders();
    response = co_await send(headers);
  }
  // Reached with a 401 either when no refresh was possible or when the resend was rejected as
  // well. An exception from the refresh or from send skips this line, so a lost connection does
  // not sign the user out here.
  if (response.statusCode == 401) co_await clearTokens();
  co_return response;
}

// The check up front is stricter than _authorizedHeaders, which would let a request without user
// and token through. The lambda holds this, so the service must stay alive until the request ends.
QCoro::Task<HttpResponse> AuthService::authorizedGet() {
  const std::optional<QString> token = co_await validAccessToken();
  if (!token) throw ApiException(ApiErrorType::unauthorized, messages::kSessionExpired);
  const Send send = [this](HttpHeaders headers) {
    return _executeRequest("GET", QString::fromLatin1(kMePath), QByteArray(), std::move(headers));
  };
  co_return co_await sendWithRefreshRetry(send);
}

// Stores nothing: the caller gets the raw reply and has to save the tokens and the user itself.
// The code is trimmed, the device id is sent as given.
QCoro::Task<Json> AuthService::loginByCode(QString code, QString deviceUid) {
  const HttpResponse response = co_await _postJson(QString::fromLatin1(kLoginPath), [&] {
    return Json{{"code", toStdString(code.trimmed())}, {"device_uid", toStdString(deviceUid)}};
  }());
  const Json reply = _decodeObjectResponse(response);
  if (response.statusCode != 200) {
    _throwForStatus(response.statusCode, reply, QString::fromUtf8(kWrongCode));
  }
  co_return reply;
}

// Each prefix is tried once, in table order: "Exception: SocketException: x" becomes "x", but
// "SocketException: Exception: x" keeps "Exception: x".
QString AuthService::_safeExceptionMessage(const QString& text) {
  QString safe = text.trimmed();
  for (const char* prefix : kSafeTextPrefixes) {
    if (safe.startsWith(QLatin1String(prefix))) {
      safe = safe.mid(static_cast<qsizetype>(qstrlen(prefix))).trimmed();
    }
  }
  if (safe.size() > kSafeTextLimit) safe = safe.left(kSafeTextLimit) + QChar(0x2026);
  return safe;
}

// Sends only the basic headers. Authorized ones would make a refresh ask for a valid token and so
// wait for itself.
QCoro::Task<HttpResponse> AuthService::_postJson(QString path, Json body) {
  const QByteArray encoded = encodeJson(body);
  const HttpHeaders headers = _basicHeaders();
  co_return co_await _executeRequest("POST", std::move(path), encoded, headers);
}

// Returns whatever response arrived, error statuses included; only a request without a response
// throws. The log gets the method, path and status or the full error text, but no headers or body.
QCoro::Task<HttpResponse> AuthService::_executeRequest(QByteArray method, QString path,
                                                       QByteArray body, HttpHeaders headers) {
  // A fresh connection for every request, closed afterwards.
  NetworkManagerHandle manager;
  const QString name =
      QStringLiteral("AuthService ") + QString::fromLatin1(method) + QLatin1Char(' ') + path;
  // The path is appended to that of the base address: "/v1" and "/api/me" give "/v1/api/me".
  QUrl uri = baseUrl_;
  uri.setPath(uri.path() + path);
  HttpOutcome outcome = co_await HttpTransport::send(
      manager.get(), method, uri, std::move(body), std::move(headers), scale_(kAuthRequestTimeout));
  if (outcome.response) {
    AppLogger::log(name + QStringLiteral(" status=") +
                   QString::number(outcome.response->statusCode));
    co_return std::move(*outcome.response);
  }
  AppLogger::log(name + QStringLiteral(" failed: ") + outcome.errorText);
  const QString safe = _safeExceptionMessage(outcome.errorText);
  bool online = false;
  switch (outcome.failure) {
    case HttpOutcome::Failure::timeout:
      throw ApiException(ApiErrorType::timeout, messages::kTimeout);
    case HttpOutcome::Failure::tls:
      throw ApiException(ApiErrorType::serverUnavailable, messages::kSecureConnection);
    case HttpOutcome::Failure::network:
      // The probe runs only after a network failure, to tell a machine that is offline from a
      // server that cannot be reached.
      online = co_await network_->hasInternetConnection();
      if (!online) {
        throw ApiException(ApiErrorType::noInternet, messages::kNoInternet);
      }
      throw ApiException(ApiErrorType::serverUnavailable,
                         safe.isEmpty() ? QString::fromUtf8(kUnreachableBare)
                                        : QString::fromUtf8(kUnreachable) + safe);
    case HttpOutcome::Failure::none:
    case HttpOutcome::Failure::other:
      break;
  }
  throw ApiException(ApiErrorType::unknown,
                     safe.isEmpty() ? QString::fromUtf8(kLoginIncomplete) : safe);
}

// Runs before callers look at the status, so an error reply without a JSON object surfaces as
// malformedResponse, with its status attached.
Json AuthService::_decodeObjectResponse(const HttpResponse& response) const {
  const QString body = response.body();
  if (body.trimmed().isEmpty()) {
    throw ApiException(ApiErrorType::malformedResponse, messages::kEmptyResponse,
                       response.statusCode);
  }
  try {
    Json value = parseJson(body);
    // Another JSON type falls through to the same error as text that does not parse.
    if (value.is_object()) return value;
  } catch (const Json::exception&) {
  }
  throw ApiException(ApiErrorType::malformedResponse, kInvalidResponse, response.statusCode);
}

// The text found by serverText wins over the fallbacks. Only a 401 uses the caller's fallback,
// since its meaning differs: a wrong code at sign-in, an expired session at refresh.
void AuthService::_throwForStatus(int status, const Json& reply,
                                  const QString& unauthorizedFallback) const {
  const std::optional<QString> text = serverText(reply);
  auto message = [&text](const QString& fallback) { return text.value_or(fallback); };
  switch (status) {
    case 400:
    case 404:
    case 409:
    case 422:
      throw ApiException(ApiErrorType::validation, message(kValidationFallback), status);
    case 401:
      throw ApiException(ApiErrorType::unauthorized, message(unauthorizedFallback), status);
    case 403:
      throw ApiException(ApiErrorType::unauthorized, message(messages::kForbidden), status);
    case 408:
    case 504:
      throw ApiException(ApiErrorType::timeout, message(messages::kTimeout), status);
    case 429:
      throw ApiException(ApiErrorType::validation, message(kTooManyAttempts), status);
    default:
      break;
  }
  // Takes the statuses not listed above: 502 becomes serverUnavailable, 418 unknown. So does 201,
  // because the callers accept 200 alone.
  const QString statusText = QString::fromUtf8(kHttpStatusText).arg(status);
  throw ApiException(status < 500 ? ApiErrorType::unknown : ApiErrorType::serverUnavailable,
                     message(statusText), status);
}

}  // namespace tovi::app
