#include "services/http_transport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace tovi::app {
namespace {

bool IsSocketError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
      return true;
    default:
      return false;
  }
}

bool IsClientError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
      return true;
    default:
      return false;
  }
}

// Waits for the reply to finish, at most the time-out. QCoro's own wait ties its time-out and
// its signal to the reply, so a reply destroyed with its client (an ApiClient going away) would
// leave the caller waiting for ever; here the timer and the connections belong to the wait, and
// the reply's destruction ends it too. The caller resumes from the event loop, never from inside
// the reply's signal or destructor. Movable (the coroutine may move it into its frame); the state
// the connections point at stays where it is.
class ReplyWait {
 public:
  ReplyWait(QNetworkReply* reply, std::chrono::milliseconds timeout)
      : state_(std::make_unique<State>(reply, timeout)) {}

  bool await_ready() const noexcept { return !state_->reply || state_->reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> awaiting) { state_->Start(awaiting); }
  // False when the time-out passed first.
  bool await_resume() const noexcept { return !state_->timedOut; }

 private:
  struct State {
    State(QNetworkReply* watched, std::chrono::milliseconds limit)
        : reply(watched), timeout(limit) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      QObject::disconnect(onFinished);
      QObject::disconnect(onDestroyed);
    }

    void Start(std::coroutine_handle<> awaiting) {
      timer.setSingleShot(true);
      QObject::connect(&timer, &QTimer::timeout, &timer, [this, awaiting] { End(true, awaiting); });
      onFinished = QObject::connect(reply, &QNetworkReply::finished, &timer,
                                    [this, awaiting] { End(false, awaiting); });
      onDestroyed = QObject::connect(reply, &QObject::destroyed, &timer,
                                     [this, awaiting] { End(false, awaiting); });
      timer.start(timeout);
    }

    void End(bool timeUp, std::coroutine_handle<> awaiting) {
      if (ended) return;
      ended = true;
      timedOut = timeUp;
      QObject::disconnect(onFinished);
      QObject::disconnect(onDestroyed);
      timer.stop();
      QTimer::singleShot(0, &timer, [awaiting] { awaiting.resume(); });
    }

    QPointer<QNetworkReply> reply;
    std::chrono::milliseconds timeout;
    QTimer timer;
    QMetaObject::Connection onFinished;
    QMetaObject::Connection onDestroyed;
    bool ended = false;
    bool timedOut = false;
  };

  std::unique_ptr<State> state_;
};

// Error texts may name the address; its query never reaches a log line.
QString WithoutQuery(QString text, const QUrl& uri) {
  if (uri.hasQuery()) {
    text.replace(uri.toString(), HttpTransport::safeUri(uri));
    text.replace(uri.toString(QUrl::FullyEncoded), HttpTransport::safeUri(uri));
  }
  return text;
}

// Runs first in the application's destructor, while Qt is whole: a manager deleted later would
// let its network thread run the requests already queued to it against a half-destroyed Qt.
void DeleteTheApplicationsNetworkManagers() {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  const QList<QNetworkAccessManager*> managers =
      application->findChildren<QNetworkAccessManager*>(Qt::FindDirectChildrenOnly);
  for (QNetworkAccessManager* manager : managers) {
    const std::unique_ptr<QNetworkAccessManager> owned(manager);
  }
}

}  // namespace

NetworkManagerHandle::NetworkManagerHandle()
    // The application takes the manager only to delete it when it goes; until then it is ours.
    : manager_(std::make_unique<QNetworkAccessManager>(QCoreApplication::instance()).release()) {
  // Once in the application's list of routines, however many managers there are.
  qRemovePostRoutine(&DeleteTheApplicationsNetworkManagers);
  qAddPostRoutine(&DeleteTheApplicationsNetworkManagers);
}

NetworkManagerHandle::~NetworkManagerHandle() {
  reset();
}

NetworkManagerHandle::NetworkManagerHandle(NetworkManagerHandle&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)) {}

NetworkManagerHandle& NetworkManagerHandle::operator=(NetworkManagerHandle&& other) noexcept {
  if (this != &other) {
    reset();
    manager_ = std::exchange(other.manager_, nullptr);
  }
  return *this;
}

QNetworkAccessManager* NetworkManagerHandle::get() const {
  return manager_.data();
}

void NetworkManagerHandle::deleteLater() {
  if (manager_) std::exchange(manager_, nullptr)->deleteLater();
}

void NetworkManagerHandle::reset() {
  // Taken back from the application, if it has not deleted it already, and deleted now.
  const std::unique_ptr<QNetworkAccessManager> owned(std::exchange(manager_, nullptr).data());
}

QString HttpTransport::safeUri(const QUrl& uri) {
  return uri.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QCoro::Task<HttpOutcome> HttpTransport::send(QNetworkAccessManager* manager, QByteArray method,
                                             QUrl uri, QByteArray body, HttpHeaders headers,
                                             std::chrono::milliseconds timeout) {
  QNetworkRequest request(uri);
  // Qt 6 follows redirects by default, re-sending the headers (the bearer token) to wherever the
  // redirect points and, for 307 and 308, the body too. Every response, a 3xx included, goes back
  // to the caller instead.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
  QPointer<QNetworkReply> reply;
  if (manager) {
    reply =
        method == "GET" ? manager->get(request) : manager->sendCustomRequest(request, method, body);
  }
  ReplyWait wait(reply.data(), timeout);
  const bool finished = co_await std::move(wait);

  HttpOutcome outcome;
  if (!reply) {
    outcome.failure = HttpOutcome::Failure::network;
    outcome.errorText = QStringLiteral("ClientException: The request was dropped");
    co_return outcome;
  }
  if (!finished) {
    reply->abort();
    reply->deleteLater();
    outcome.failure = HttpOutcome::Failure::timeout;
    outcome.errorText = QStringLiteral("TimeoutException after %1 ms").arg(timeout.count());
    co_return outcome;
  }
  const QNetworkReply::NetworkError error = reply->error();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QString errorString = WithoutQuery(reply->errorString(), uri);
  // Qt reports HTTP error statuses as content or protocol errors; with a status they are
  // responses. Errors below 100 are of the connection itself.
  const bool connectionError = error > QNetworkReply::NoError && error < 100;
  if (error == QNetworkReply::SslHandshakeFailedError) {
    outcome.failure = HttpOutcome::Failure::tls;
    outcome.errorText = QStringLiteral("HandshakeException: ") + errorString;
  } else if (status.isValid() && !connectionError) {
    HttpResponse response;
    response.statusCode = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.bodyBytes = reply->readAll();
    outcome.response = std::move(response);
  } else if (IsSocketError(error)) {
    outcome.failure = HttpOutcome::Failure::network;
    outcome.errorText = QStringLiteral("SocketException: ") + errorString;
  } else if (IsClientError(error)) {
    outcome.failure = HttpOutcome::Failure::network;
    outcome.errorText = QStringLiteral("ClientException: ") + errorString;
  } else {
    outcome.failure = HttpOutcome::Failure::other;
    outcome.errorText = errorString;
  }
  reply->deleteLater();
  co_return outcome;
}

}  // namespace tovi::app
