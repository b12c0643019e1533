/*
 * Sends GET and POST requests through one HTTP client and reduces each to a response or an
 * ApiException. Both calls go through _execute, which waits for the transport, returns any answer
 * and otherwise chooses the exception by the kind of failure. resetConnections replaces the client
 * under the running requests, which then end through that same failure path.
 */
#include "services/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "exceptions/api_exception.h"
#include "exceptions/error_messages.h"
#include "services/http_transport.h"
#include "utils/app_logger.h"

namespace tovi::app {

ApiClient::ApiClient(std::shared_ptr<const NetworkService> network, TimeScale scale)
    : network_(std::move(network)), scale_(scale) {}

ApiClient::~ApiClient() = default;

QCoro::Task<HttpResponse> ApiClient::post(QUrl uri, QByteArray body, HttpHeaders headers,
                                          std::chrono::milliseconds timeout) {
  co_return co_await _execute("POST", std::move(uri), std::move(body), std::move(headers), timeout);
}

QCoro::Task<HttpResponse> ApiClient::get(QUrl uri, HttpHeaders headers) {
  co_return co_await _execute("GET", std::move(uri), QByteArray(), std::move(headers),
                              kApiRequestTimeout);
}

void ApiClient::resetConnections() {
  // The member is replaced before the aborts: a request that resumes during them and sends again
  // must find the new client, not the one being taken down.
  NetworkManagerHandle old = std::exchange(manager_, NetworkManagerHandle());
  // Aborting resumes the waiting requests, which then fail; the old client goes once they
  // have let go of their replies.
  if (QNetworkAccessManager* manager = old.get()) {
    for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>()) reply->abort();
  }
  old.deleteLater();
}

QCoro::Task<HttpResponse> ApiClient::_execute(QByteArray method, QUrl uri, QByteArray body,
                                              HttpHeaders headers,
                                              std::chrono::milliseconds timeout) {
  const QString name = QString::fromLatin1(method);
  const QString safeUri = HttpTransport::safeUri(uri);
  // The client may be destroyed while the request runs (the request then fails as dropped):
  // nothing of it is touched after the first wait.
  const std::shared_ptr<const NetworkService> network = network_;
  // The scale is applied here, so callers give the timeout unscaled.
  HttpOutcome outcome = co_await HttpTransport::send(manager_.get(), method, uri, std::move(body),
                                                     std::move(headers), scale_(timeout));
  if (outcome.response) {
    AppLogger::log(name + QLatin1Char(' ') + safeUri + QStringLiteral(" status=") +
                   QString::number(outcome.response->statusCode));
    co_return std::move(*outcome.response);
  }
  AppLogger::log(name + QLatin1Char(' ') + safeUri + QStringLiteral(" failed: ") +
                 outcome.errorText);
  bool online = false;
  switch (outcome.failure) {
    case HttpOutcome::Failure::timeout:
      throw ApiException(ApiErrorType::timeout, messages::kTimeout);
    case HttpOutcome::Failure::network:
      // A network failure alone does not tell a dead server from a missing connection. This second
      // wait decides: with internet access the server is reported unavailable, without it the user
      // is told there is no internet.
      online = co_await network->hasInternetConnection();
      if (online) {
        throw ApiException(ApiErrorType::serverUnavailable, messages::kGeneric);
      }
      throw ApiException(ApiErrorType::noInternet, messages::kNoInternet);
    case HttpOutcome::Failure::tls:
      throw ApiException(ApiErrorType::serverUnavailable, messages::kSecureConnection);
    // An outcome with neither a response nor a failure kind ends as an unknown error too, so a
    // request cannot finish without a result.
    case HttpOutcome::Failure::none:
    case HttpOutcome::Failure::other:
      break;
  }
  throw ApiException(ApiErrorType::unknown, messages::kGeneric);
}

}  // namespace tovi::app
