// Sends one request on a QNetworkAccessManager and tells what came of it: a response (any
// status), or which kind of failure. The two backend transports classify and word the failures
// each their own way.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

#include "services/http_response.h"

class QNetworkAccessManager;

namespace tovi::app {

struct HttpOutcome {
  enum class Failure { none, timeout, tls, network, other };

  Failure failure = Failure::none;
  // The failure as text, prefixed with its family ("ClientException: ", "SocketException: ",
  // "HandshakeException: "), without any query of the address.
  QString errorText;
  std::optional<HttpResponse> response;
};

class HttpTransport {
 public:
  static QCoro::Task<HttpOutcome> send(QNetworkAccessManager& manager, QByteArray method, QUrl uri,
                                       QByteArray body, HttpHeaders headers,
                                       std::chrono::milliseconds timeout);

  // The address without its query (and fragment), as log lines show it.
  static QString safeUri(const QUrl& uri);
};

}  // namespace tovi::app
