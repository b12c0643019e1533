/*
 * Turns each backend call into a request, a status check and a decoded reply, and reports most
 * failures as ApiException. Plans, history, usage and the device attach go through the auth
 * service's refresh and retry, while registration and the server list send the basic headers only.
 * The access check has its own sequence of repeat, refresh and anonymous attempt. The status is
 * checked before the reply is decoded, so a refused call's body serves only for its error text.
 * The chosen server is kept as JSON in the auth service's store.
 */
#include "services/api_service.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "exceptions/api_exception.h"
#include "exceptions/error_messages.h"
#include "services/server_list_reply.h"
#include "services/server_text.h"
#include "utils/app_logger.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

constexpr char kServerKey[] = "server";
constexpr char kPlatform[] = "windows";

constexpr char kAccessStatusPath[] = "/api/device/access-status";
constexpr char kAttachPath[] = "/api/device/attach-user";
constexpr char kUsagePath[] = "/api/device/usage";
constexpr char kRegisterPath[] = "/api/device/register";
constexpr char kTempKeyPath[] = "/api/device/temp-key-session";
constexpr char kServersPath[] = "/api/vpn/servers";
constexpr char kTelegramPath[] = "/api/settings/telegram-url";
constexpr char kPlansPath[] = "/api/plans";
constexpr char kHistoryPath[] = "/api/account/subscription-history";
constexpr char kUsageTotalPath[] = "/api/user/usage-total";
constexpr char kLogErrorPath[] = "/api/device/log-error";

// Apart from kSaveServerFailed, which setServer throws itself, the "Failed to" sentences are
// fallbacks for ThrowForStatus. They show for 400, 404, 409 and 422, and only when the body gives
// no text of its own: a 500 on the server list reads as the generic message instead.
constexpr char kAccessStatusFailed[] = "Failed to check VPN access.";
constexpr char kAttachFailed[] = "Failed to attach the device to the account.";
constexpr char kUsageFailed[] = "Failed to load device usage.";
constexpr char kRegisterFailed[] = "Failed to register this device.";
constexpr char kTempKeyFailed[] = "Failed to request a temporary session.";
constexpr char kServersFailed[] = "Failed to load VPN servers.";
constexpr char kPlansFailed[] = "Failed to load subscription plans.";
constexpr char kHistoryFailed[] = "Failed to load subscription history.";
constexpr char kUsageTotalFailed[] = "Failed to load total account usage.";
constexpr char kSaveServerFailed[] = "Failed to save the selected server.";
constexpr char kTooManyRequests[] = "Too many requests. Please wait and try again.";
constexpr char kInvalidData[] = "The server returned invalid data.";
constexpr char kSubscriptionRequired[] = "subscription_required";

// Where a list may stand in a reply and what the user is told otherwise: noShapeText when no list
// is found, listText when an entry of the list is not an object.
struct ListShape {
  const char* listText;
  const char* noShapeText;
  std::vector<const char*> keys;  // object keys that may hold the list, in order
};

const ListShape kServersShape{"The server list has an invalid format.",
                              "The server returned invalid VPN server data.",
                              {"servers"}};
// "plans" is tried before "data", and a "plans" that is not an array does not end the search. A
// reply that is itself an array needs neither key.
const ListShape kPlansShape{"The plans response has an invalid format.",
                            "The server returned invalid plan data.",
                            {"plans", "data"}};
const ListShape kHistoryShape{"The subscription history has an invalid format.",
                              "The server returned invalid subscription history data.",
                              {"data"}};

// Chooses the error type and sentence from the status. The server's own text is used for 400, 403,
// 404, 409 and 422 only; the other statuses get fixed sentences whatever the body says.
[[noreturn]] void ThrowForStatus(const HttpResponse& response, const char* fallback) {
  const int status = response.statusCode;
  std::optional<QString> text;
  const QString body = response.body();
  if (!body.trimmed().isEmpty()) {
    try {
      // The body is only a source of wording: when it is not JSON, text stays empty and the status
      // still decides the error.
      text = serverText(parseJson(body));
    } catch (const Json::exception&) {
    }
  }
  switch (status) {
    case 400:
    case 404:
    case 409:
    case 422:
      throw ApiException(ApiErrorType::validation, text.value_or(QString::fromUtf8(fallback)),
                         status);
    case 401:
      throw ApiException(ApiErrorType::unauthorized, messages::kSessionExpired, status);
    case 403:
      throw ApiException(ApiErrorType::unauthorized,
                         text.value_or(QString::fromUtf8(messages::kForbidden)), status);
    case 408:
    case 504:
      throw ApiException(ApiErrorType::timeout, messages::kTimeout, status);
    case 429:
      throw ApiException(ApiErrorType::validation, kTooManyRequests, status);
    default:
      throw ApiException(ApiErrorType::serverUnavailable, messages::kGeneric, status);
  }
}

// Passes on an accepted status; any other goes through the status map.
template <typename... Status>
void Check(const HttpResponse& response, const char* fallback, Status... accepted) {
  // The fold compares the status with each accepted one. With 200 and 207 accepted, a 207 passes,
  // while a 201 goes to ThrowForStatus and becomes serverUnavailable through the default case.
  if (((response.statusCode == accepted) || ...)) return;
  ThrowForStatus(response, fallback);
}

Json DecodeJson(const HttpResponse& response) {
  // A UTF-8 body is parsed from its bytes: its text form (twice its size) and the way back cost
  // about as much as the parse of a long list. A body that parses so is valid UTF-8 and gives
  // the same value by either road; any other takes the text's road and its errors.
  if (response.isUtf8()) {
    try {
      return parseJson(response.bodyBytes);
    } catch (const Json::exception&) {
    }
  }
  const QString body = response.body();
  // A blank body is caught before the parse, so it is reported as an empty response and not as
  // invalid data.
  if (body.trimmed().isEmpty()) {
    throw ApiException(ApiErrorType::malformedResponse, messages::kEmptyResponse,
                       response.statusCode);
  }
  try {
    return parseJson(body);
  } catch (const Json::exception& error) {
    AppLogger::log(QStringLiteral("ApiService: invalid JSON response status=%1: %2")
                       .arg(response.statusCode)
                       .arg(QString::fromUtf8(error.what())));
    throw ApiException(ApiErrorType::malformedResponse, kInvalidData, response.statusCode);
  }
}

// For replies whose fields are looked up by key: an array, a number or null is valid JSON but
// counts as malformed here.
Json DecodeObject(const HttpResponse& response) {
  Json value = DecodeJson(response);
  if (!value.is_object()) {
    throw ApiException(ApiErrorType::malformedResponse, kInvalidData, response.statusCode);
  }
  return value;
}

// The entries are moved out of list: a copy of a long list is as costly as its parse.
std::vector<Json> ToMapList(Json& list, const ListShape& shape, int status) {
  std::vector<Json> entries;
  entries.reserve(list.size());
  for (Json& entry : list) {
    // One wrong entry rejects the whole list: for an object followed by the number 5, the object
    // already moved is dropped and the exception is all the caller gets.
    if (!entry.is_object()) {
      AppLogger::log(QStringLiteral("ApiService: invalid list item status=%1: %2 is not a map")
                         .arg(status)
                         .arg(QString::fromUtf8(entry.type_name())));
      throw ApiException(ApiErrorType::malformedResponse, shape.listText, status);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Takes a bare array, or an object holding an array under one of the shape's keys. The parsed
// value is local to this call, so ToMapList may empty it.
std::vector<Json> DecodeList(const HttpResponse& response, const ListShape& shape) {
  Json value = DecodeJson(response);
  if (value.is_array()) return ToMapList(value, shape, response.statusCode);
  if (value.is_object()) {
    for (const char* key : shape.keys) {
      auto found = value.find(key);
      if (found != value.end() && found->is_array()) {
        return ToMapList(*found, shape, response.statusCode);
      }
    }
  }
  throw ApiException(ApiErrorType::malformedResponse, shape.noShapeText, response.statusCode);
}

// The server list's records, read as DecodeList and the records' reading would read them from
// the parsed value, without that value: a long list's value costs more than its records.
std::vector<std::shared_ptr<VpnServer>> DecodeServers(const HttpResponse& response) {
  const ListShape& shape = kServersShape;
  // Its one key.
  const char* const key = shape.keys.front();
  // Empty means that the body has no usable reading yet, either because it is not UTF-8 or because
  // its bytes did not parse; the text is read next.
  std::optional<ServerListReply> reply;
  // As in DecodeJson: a UTF-8 body from its bytes, any other (or one that fails so) by its text.
  if (response.isUtf8()) {
    const QByteArray& bytes = response.bodyBytes;
    reply = readServerListReply(bytes.constData(), bytes.constData() + bytes.size(), key);
    // Only a body that is not JSON gets the second reading. Valid JSON of the wrong shape stays in
    // reply and is refused below.
    if (reply->shape == ServerListReply::Shape::notJson) reply.reset();
  }
  if (!reply) {
    const QString body = response.body();
    if (body.trimmed().isEmpty()) {
      throw ApiException(ApiErrorType::malformedResponse, messages::kEmptyResponse,
                         response.statusCode);
    }
    const QByteArray text = body.toUtf8();
    reply = readServerListReply(text.constData(), text.constData() + text.size(), key);
    if (reply->shape == ServerListReply::Shape::notJson) {
      AppLogger::log(QStringLiteral("ApiService: invalid JSON response status=%1: %2")
                         .arg(response.statusCode)
                         .arg(QString::fromStdString(reply->error)));
      throw ApiException(ApiErrorType::malformedResponse, kInvalidData, response.statusCode);
    }
  }
  // The checks run from the outside in, as in DecodeList: first the shape, then entries that are
  // not objects, and last a record that could not be read. A list with both kinds of bad entry
  // therefore reports the one that is not an object.
  if (reply->shape != ServerListReply::Shape::list) {
    throw ApiException(ApiErrorType::malformedResponse, shape.noShapeText, response.statusCode);
  }
  if (reply->notAnObject) {
    AppLogger::log(QStringLiteral("ApiService: invalid list item status=%1: %2 is not a map")
                       .arg(response.statusCode)
                       .arg(QString::fromStdString(*reply->notAnObject)));
    throw ApiException(ApiErrorType::malformedResponse, shape.listText, response.statusCode);
  }
  // The stored exception goes on with its own type, so it need not be an ApiException.
  if (reply->recordFailure) std::rethrow_exception(reply->recordFailure);
  return std::move(reply->servers);
}

// A stored exception can only be examined by throwing it again and catching it by type. Anything
// other than an ApiException counts as not unauthorized.
bool IsUnauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& api) {
    return api.type() == ApiErrorType::unauthorized;
  } catch (...) {
  }
  return false;
}

bool IsTimeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& api) {
    return api.type() == ApiErrorType::timeout;
  } catch (...) {
  }
  return false;
}

// The authorized POST with one refresh-and-retry, on what it is given: the send holds its own
// references to the client, so a flight that outlives its service stays sound.
QCoro::Task<HttpResponse> AuthorizedPost(std::shared_ptr<AuthService> auth,
                                         std::shared_ptr<ApiClient> client, QUrl url, Json body,
                                         std::chrono::milliseconds timeout) {
  // The body is encoded once, before the first send, so the retry carries the same bytes and only
  // the headers differ. The lambda passes copies of the address and the body, which keeps it
  // usable for a second call.
  const QByteArray encoded = encodeJson(body);
  const AuthService::Send send = [client, url, encoded, timeout](HttpHeaders headers) {
    return client->post(url, encoded, std::move(headers), timeout);
  };
  co_return co_await auth->sendWithRefreshRetry(send);
}

}  // namespace

// The scale is used at two levels: the client applies it to each request's timeout, and scale_
// applies it to the limits on the whole usage and Telegram address calls.
ApiService::ApiService(std::shared_ptr<AuthService> auth,
                       std::shared_ptr<const NetworkService> network, TimeScale scale)
    : auth_(std::move(auth)),
      scale_(scale),
      client_(std::make_shared<ApiClient>(std::move(network), scale)) {}

// The path is added to the one the base address already has: a base path of "/v1" and "/api/plans"
// give "/v1/api/plans". The base path is therefore expected without a slash at its end.
QUrl ApiService::_url(const QString& path) const {
  QUrl url = auth_->baseUrl();
  url.setPath(url.path() + path);
  return url;
}

QCoro::Task<HttpResponse> ApiService::_authorizedGet(QString path) {
  const QUrl url = _url(path);
  const AuthService::Send send = [this, url](HttpHeaders headers) {
    return client_->get(url, std::move(headers));
  };
  co_return co_await auth_->sendWithRefreshRetry(send);
}

QCoro::Task<HttpResponse> ApiService::_authorizedPost(QString path, Json body,
                                                      std::chrono::milliseconds timeout) {
  const QUrl url = _url(path);
  co_return co_await AuthorizedPost(auth_, client_, url, std::move(body), timeout);
}

// Gets the decision in three stages: an attempt with one repeat after a timeout, a recovery from a
// 401, and an attach of the device when the refusal names a missing subscription. latest holds the
// headers of the last attempt, which tell the later stages whether a token was sent.
QCoro::Task<Json> ApiService::fetchAccessStatus(QString deviceUid, std::int64_t serverId) {
  const QUrl url = _url(QString::fromLatin1(kAccessStatusPath));
  const QByteArray body = encodeJson([&] {
    return Json{{"device_uid", toStdString(deviceUid)}, {"server_id", serverId}};
  }());
  HttpHeaders latest;
  std::optional<HttpResponse> first;
  std::exception_ptr failure;
  try {
    first = co_await _accessStatusAttempt(url, body, false, &latest);
  } catch (...) {
    // The exception is kept and dealt with after the handler, because C++ does not allow co_await
    // inside a catch block.
    failure = std::current_exception();
  }
  // Only a timeout earns the repeat; a missing connection or an unavailable server fails at once.
  // The repeat has no guard of its own, so a second timeout reaches the caller.
  if (failure && !IsTimeout(failure)) std::rethrow_exception(failure);
  if (!first) first = co_await _accessStatusAttempt(url, body, false, &latest);
  HttpResponse response = std::move(*first);

  if (response.statusCode == 401) {
    // Without a token in the last headers there is nothing to refresh, and the 401 goes on to
    // Check.
    if (const std::optional<QString> token = AuthService::bearerToken(latest)) {
      const bool refreshed = co_await auth_->forceRefreshTokens(token);
      if (refreshed) response = co_await _accessStatusAttempt(url, body, false, &latest);
      // True both when the refresh failed, with the first 401 still in response, and when the
      // renewed token was refused as well. The tokens are then dropped and the last attempt goes
      // out with the basic headers alone.
      if (response.statusCode == 401) {
        co_await auth_->clearTokens();
        response = co_await _accessStatusAttempt(url, body, true, &latest);
      }
    }
  }
  Check(response, kAccessStatusFailed, 200);
  Json reply = DecodeObject(response);

  const auto canStart = reply.find("can_start");
  // Only a JSON true grants access: a missing can_start, null, 1 or the text "true" all count as a
  // refusal.
  const bool allowed = canStart != reply.end() && canStart->is_boolean() && canStart->get<bool>();
  const auto reason = reply.find("reason");
  const bool subscriptionRequired = reason != reply.end() && reason->is_string() &&
                                    reason->get<std::string>() == kSubscriptionRequired;
  // A refusal for want of a subscription is asked again once the device is attached to the
  // account, but only when the refused request carried a token. After an anonymous attempt the
  // first answer stands.
  if (!allowed && subscriptionRequired && AuthService::bearerToken(latest)) {
    const std::optional<User> user = co_await auth_->getUser();
    if (user) {
      // The content of the attach reply is not used, but a failed attach throws and so ends the
      // whole check.
      const Json attached = co_await attachDeviceToUser(deviceUid, user->id);
      (void)attached;
      response = co_await _accessStatusAttempt(url, body, false, &latest);
      // There is no second refresh at this point: a 401 clears the tokens, and Check then throws
      // the expired session error.
      if (response.statusCode == 401) co_await auth_->clearTokens();
      Check(response, kAccessStatusFailed, 200);
      reply = DecodeObject(response);
    }
  }
  // A refusal is not an exception. The reply goes back as the server gave it, and the caller must
  // still read can_start and reason.
  co_return reply;
}

// Sends one access request and tells the caller through latest which headers it used. latest is
// written before the send, so it is right even when the request times out; it must stay alive
// until this coroutine ends.
QCoro::Task<HttpResponse> ApiService::_accessStatusAttempt(QUrl url, QByteArray body,
                                                           bool anonymous, HttpHeaders* latest) {
  HttpHeaders headers = auth_->_basicHeaders();
  if (!anonymous) {
    std::exception_ptr failure;
    try {
      headers = co_await auth_->_authorizedHeaders();
    } catch (...) {
      failure = std::current_exception();
    }
    // A cached account without a usable token asks anonymously.
    if (failure && !IsUnauthorized(failure)) std::rethrow_exception(failure);
    // Only an unauthorized failure leads here. Others, such as a timeout while getting the
    // headers, have been rethrown, so fetchAccessStatus can answer a timeout with its repeat.
    if (failure) headers = auth_->_basicHeaders();
  }
  *latest = headers;
  HttpResponse response = co_await client_->post(url, body, headers, kAccessStatusTimeout);
  co_return response;
}

QCoro::Task<Json> ApiService::attachDeviceToUser(QString deviceUid, std::int64_t userId) {
  const QString path = QString::fromLatin1(kAttachPath);
  const Json body = [&] {
    return Json{{"device_uid", toStdString(deviceUid)}, {"user_id", userId}};
  }();
  const HttpResponse response = co_await _authorizedPost(path, body);
  // A 207 is accepted like a 200 and the status is not passed on, so a caller that needs to tell
  // them apart must do so from the reply's fields.
  Check(response, kAttachFailed, 200, 207);
  co_return DecodeObject(response);
}

QCoro::Task<Json> ApiService::fetchDeviceUsage(QString deviceUid) {
  // The bound covers the whole call, the refresh and the retry included.
  const QUrl url = _url(QString::fromLatin1(kUsagePath));
  const std::chrono::milliseconds limit = scale_(kDeviceUsageTimeout);
  // The call gets its own references to the auth service and the client instead of this object, so
  // it does not depend on the service staying alive.
  QCoro::Task<Json> call = _fetchDeviceUsage(auth_, client_, url, std::move(deviceUid));
  co_return co_await withTimeout(std::move(call), limit);
}

QCoro::Task<Json> ApiService::_fetchDeviceUsage(std::shared_ptr<AuthService> auth,
                                                std::shared_ptr<ApiClient> client, QUrl url,
                                                QString deviceUid) {
  const Json body = [&] { return Json{{"device_uid", toStdString(deviceUid)}}; }();
  const std::chrono::milliseconds timeout = kApiRequestTimeout;
  const HttpResponse response = co_await AuthorizedPost(auth, client, url, body, timeout);
  Check(response, kUsageFailed, 200);
  co_return DecodeObject(response);
}

QCoro::Task<Json> ApiService::registerDevice(QString deviceUid, QString uidSource) {
  // Arguments are built before the co_await: GCC 12 may destroy temporaries of a co_await
  // expression twice.
  const QUrl url = _url(QString::fromLatin1(kRegisterPath));
  const QByteArray body = encodeJson([&] {
    return Json{{"device_uid", toStdString(deviceUid)},
                {"platform", kPlatform},
                {"device_uid_source", toStdString(uidSource)}};
  }());
  // Registration needs no account: it sends the basic headers, and a 401 goes straight to Check
  // without a refresh.
  const HttpHeaders headers = auth_->_basicHeaders();
  const HttpResponse response = co_await client_->post(url, body, headers);
  Check(response, kRegisterFailed, 200, 201, 207);
  Json reply = DecodeObject(response);
  // The registration status is only logged. A reply without it is still a success and shows as
  // null in the log.
  const auto status = reply.find("registration_status");
  AppLogger::log(QStringLiteral("ApiService.registerDevice platform=") +
                 QString::fromLatin1(kPlatform) + QStringLiteral(" source=") + uidSource +
                 QStringLiteral(" httpStatus=") + QString::number(response.statusCode) +
                 QStringLiteral(" registrationStatus=") +
                 (status == reply.end() ? QStringLiteral("null") : textForm(*status)));
  co_return reply;
}

QCoro::Task<Json> ApiService::requestTempKeySession(QString deviceUid) {
  // A failure to get the account's headers ends the call before anything is sent. The request goes
  // to the client directly, so a 401 is reported by Check and not followed by a retry.
  const HttpHeaders headers = co_await auth_->_authorizedHeaders();
  const QUrl url = _url(QString::fromLatin1(kTempKeyPath));
  const QByteArray body = encodeJson([&] {
    return Json{{"device_uid", toStdString(deviceUid)}};
  }());
  const HttpResponse response = co_await client_->post(url, body, headers);
  Check(response, kTempKeyFailed, 200);
  co_return DecodeObject(response);
}

QCoro::Task<std::vector<std::shared_ptr<VpnServer>>> ApiService::fetchServers() {
  const QUrl url = _url(QString::fromLatin1(kServersPath));
  const HttpHeaders headers = auth_->_basicHeaders();
  const HttpResponse response = co_await client_->get(url, headers);
  Check(response, kServersFailed, 200);
  co_return DecodeServers(response);
}

QCoro::Task<std::optional<QString>> ApiService::fetchTelegramUrl() {
  const QUrl address = _url(QString::fromLatin1(kTelegramPath));
  const std::chrono::milliseconds limit = scale_(kTelegramUrlTimeout);
  // The address is optional to the caller: a timeout, a transport failure or a body that is not
  // JSON all end as none, just like a reply without a usable address.
  try {
    QCoro::Task<std::optional<QString>> call = _fetchTelegramUrl(client_, address);
    co_return co_await withTimeout(std::move(call), limit);
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ApiService::_fetchTelegramUrl(std::shared_ptr<ApiClient> client,
                                                                  QUrl address) {
  const HttpResponse response = co_await client->get(address);
  if (response.statusCode != 200) co_return std::nullopt;
  const Json reply = parseJson(response.body());
  if (!reply.is_object()) co_return std::nullopt;
  const auto url = reply.find("url");
  if (url == reply.end() || !url->is_string()) co_return std::nullopt;
  // Spaces around the address are dropped, and a text of spaces only counts as no address.
  const QString text = textForm(*url).trimmed();
  if (text.isEmpty()) co_return std::nullopt;
  co_return text;
}

QCoro::Task<std::vector<Json>> ApiService::fetchPlans() {
  const QString path = QString::fromLatin1(kPlansPath);
  const HttpResponse response = co_await _authorizedGet(path);
  Check(response, kPlansFailed, 200);
  co_return DecodeList(response, kPlansShape);
}

QCoro::Task<std::vector<Json>> ApiService::fetchSubscriptionHistory() {
  const QString path = QString::fromLatin1(kHistoryPath);
  const HttpResponse response = co_await _authorizedGet(path);
  Check(response, kHistoryFailed, 200);
  co_return DecodeList(response, kHistoryShape);
}

QCoro::Task<Json> ApiService::fetchUserUsageTotal() {
  const QString path = QString::fromLatin1(kUsageTotalPath);
  const HttpResponse response = co_await _authorizedGet(path);
  Check(response, kUsageTotalFailed, 200);
  co_return DecodeObject(response);
}

// Reports an error to the backend on a best-effort basis. Failures of the report itself, while
// building or sending it, end in the log, so that reporting one error does not raise another in
// the caller.
QCoro::Task<void> ApiService::logClientError(std::optional<QString> appVersion, QString deviceUid,
                                             QString errorType, QString message,
                                             std::optional<QString> stackTrace,
                                             std::optional<int> statusCode) {
  try {
    HttpHeaders headers;
    bool authorized = true;
    try {
      headers = co_await auth_->_authorizedHeaders();
    } catch (...) {
      // Whatever kept the account's headers from being made, the report still goes out with the
      // basic ones. This is wider than in _accessStatusAttempt, which falls back for an
      // unauthorized failure only.
      authorized = false;
    }
    if (!authorized) headers = auth_->_basicHeaders();
    Json body = Json::object();
    body["device_uid"] = toStdString(deviceUid);
    body["platform"] = kPlatform;
    if (appVersion) body["app_version"] = toStdString(*appVersion);
    body["error_type"] = toStdString(errorType);
    // status_code is sent in each report, as null when there is none, while app_version and
    // stack_trace are left out when missing.
    body["status_code"] = statusCode ? Json(*statusCode) : Json(nullptr);
    body["message"] = toStdString(message);
    if (stackTrace) body["stack_trace"] = toStdString(*stackTrace);
    const QUrl url = _url(QString::fromLatin1(kLogErrorPath));
    const QByteArray encoded = encodeJson(body);
    // The answer's status is not checked, so a report the server refused passes without a log line
    // from here.
    const HttpResponse ignored = co_await client_->post(url, encoded, headers);
    (void)ignored;
  } catch (const std::exception& error) {
    AppLogger::log(QStringLiteral("ApiService.logClientError failed (best-effort, ignored): ") +
                   QString::fromUtf8(error.what()));
  }
}

QCoro::Task<void> ApiService::setServer(VpnServer server) {
  std::optional<std::string> failure;
  try {
    co_await auth_->store()->write(QString::fromLatin1(kServerKey),
                                   QString::fromUtf8(encodeJson(server.toJson())));
  } catch (const std::exception& error) {
    // The text is copied because the caught exception is gone after its handler. It goes to the
    // log only; the caller gets the fixed sentence.
    failure = error.what();
  }
  if (failure) {
    AppLogger::log(QStringLiteral("ApiService.setServer failed: ") +
                   QString::fromStdString(*failure));
    throw ApiException(ApiErrorType::unknown, kSaveServerFailed);
  }
}

QCoro::Task<std::optional<VpnServer>> ApiService::getServer() {
  const QString key = QString::fromLatin1(kServerKey);
  const std::optional<QString> text = co_await auth_->store()->read(key);
  if (!text || text->trimmed().isEmpty()) co_return std::nullopt;
  std::optional<VpnServer> server;
  try {
    const Json value = parseJson(*text);
    // Valid JSON that is not an object leaves server empty without an exception, and is treated
    // below like text that could not be read.
    if (value.is_object()) server = VpnServer::fromJson(value);
  } catch (const std::exception& error) {
    AppLogger::log(QStringLiteral("ApiService.getServer: invalid locally stored server: ") +
                   QString::fromUtf8(error.what()));
  }
  // A stored text that gives no server is deleted, so the next call finds nothing instead of
  // failing on it again. A missing or blank entry has already returned above and is left as it is.
  if (!server) co_await auth_->store()->remove(key);
  co_return server;
}

void ApiService::resetHttpConnections() {
  // The client object itself stays, so calls that share it send their later requests, a retry
  // included, over the new connections.
  client_->resetConnections();
}

}  // namespace tovi::app
