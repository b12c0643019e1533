// Sends one request on a QNetworkAccessManager and tells what came of it: a response (any
// status), or which kind of failure. The two backend transports classify and word the failures
// each their own way.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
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

// A QNetworkAccessManager that goes when the application object starts to go, at the latest. A
// request can still run then: its coroutine stays suspended for good and keeps its client. That
// manager's network thread would run on into the process's exit and crash there, running the
// requests queued to it against Qt's destroyed globals. The application deletes its managers
// first thing in its destructor, which stops their threads while Qt is whole. Made and used on
// the application's thread.
class NetworkManagerHandle {
 public:
  NetworkManagerHandle();
  ~NetworkManagerHandle();
  NetworkManagerHandle(NetworkManagerHandle&& other) noexcept;
  NetworkManagerHandle& operator=(NetworkManagerHandle&& other) noexcept;
  NetworkManagerHandle(const NetworkManagerHandle&) = delete;
  NetworkManagerHandle& operator=(const NetworkManagerHandle&) = delete;

  // Null once the application has gone.
  QNetworkAccessManager* get() const;
  // Lets go of the manager for the event loop to delete (never inside the manager's own
  // signals); the application deletes it if that loop does not run again.
  void deleteLater();

 private:
  void reset();

  QPointer<QNetworkAccessManager> manager_;
};

class HttpTransport {
 public:
  // Without a manager (the application has gone) the request fails as a dropped one.
  static QCoro::Task<HttpOutcome> send(QNetworkAccessManager* manager, QByteArray method, QUrl uri,
                                       QByteArray body, HttpHeaders headers,
                                       std::chrono::milliseconds timeout);

  // The address without its query (and fragment), as log lines show it.
  static QString safeUri(const QUrl& uri);
};

}  // namespace tovi::app
