#include "services/direct_probe_request.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>
#include <chrono>

namespace tovi::app {
namespace {

constexpr std::chrono::milliseconds kConnectionTimeout{2000};
constexpr std::chrono::milliseconds kOpenTimeout{2000};
constexpr std::chrono::milliseconds kSendTimeout{2000};
constexpr std::chrono::milliseconds kDrainTimeout{2000};

constexpr int kFirstReachedStatus = 200;
constexpr int kLastReachedStatus = 499;

// Qt tells no moment between the TCP connection and the TLS handshake: the opening phase holds
// both and ends at the sooner of the two limits.
constexpr std::chrono::milliseconds kOpeningLimit = std::min(kConnectionTimeout, kOpenTimeout);

QString TimeoutText(const char* what, std::chrono::milliseconds limit) {
  return QString::fromLatin1(what) + QStringLiteral(" took longer than ") +
         QString::number(limit.count()) + QStringLiteral(" ms");
}

}  // namespace

DirectProbeRequest::DirectProbeRequest(const QUrl& url, QObject* parent)
    : QObject(parent), url_(url) {
  QNetworkRequest request(url);
  request.setRawHeader("cache-control", "no-cache");
  reply_ = manager_.get()->get(request);
  limit_.setSingleShot(true);
  // A coarse timer may fire 5 % early; the limits are the limits.
  limit_.setTimerType(Qt::PreciseTimer);
  connect(&limit_, &QTimer::timeout, this, [this] {
    timedOut_ = phase_;
    reply_->abort();
  });
  // The connection is open once TLS is up (HTTPS) or the request went out (plain HTTP).
  auto opened = [this] {
    if (phase_ == Phase::opening) enter(Phase::sending);
  };
  connect(reply_, &QNetworkReply::encrypted, this, opened);
  connect(reply_, &QNetworkReply::requestSent, this, opened);
  connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
    const bool headers = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (headers && (phase_ == Phase::opening || phase_ == Phase::sending)) enter(Phase::draining);
  });
  // Drained, not kept.
  connect(reply_, &QNetworkReply::readyRead, this, [this] { reply_->readAll(); });
  connect(reply_, &QNetworkReply::finished, this, &DirectProbeRequest::end);
  enter(Phase::opening);
}

DirectProbeRequest::~DirectProbeRequest() {
  if (reply_) {
    // Nothing reaches this object while it goes.
    reply_->disconnect(this);
    reply_->abort();
  }
}

void DirectProbeRequest::abort() {
  if (phase_ == Phase::done || !reply_) return;
  aborted_ = true;
  reply_->abort();
}

void DirectProbeRequest::enter(Phase phase) {
  phase_ = phase;
  switch (phase) {
    case Phase::opening:
      limit_.start(kOpeningLimit);
      break;
    case Phase::sending:
      limit_.start(kSendTimeout);
      break;
    case Phase::draining:
      limit_.start(kDrainTimeout);
      break;
    case Phase::done:
      limit_.stop();
      break;
  }
}

void DirectProbeRequest::fail(const char* kind, const QString& error) {
  failure_ = url_.host() + QStringLiteral(": ") + QString::fromLatin1(kind) + QStringLiteral(" (") +
             error + QLatin1Char(')');
}

void DirectProbeRequest::end() {
  if (phase_ == Phase::done) return;
  enter(Phase::done);
  const QNetworkReply::NetworkError error = reply_->error();
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Errors below 100 are the connection's own; above, Qt words an HTTP status as an error.
  const bool connectionError = error != QNetworkReply::NoError && error < 100;
  if (timedOut_) {
    switch (*timedOut_) {
      case Phase::opening:
        fail("TimeoutException", TimeoutText("connecting", kOpeningLimit));
        break;
      case Phase::sending:
        fail("TimeoutException", TimeoutText("the answer's headers", kSendTimeout));
        break;
      default:
        fail("TimeoutException", TimeoutText("the answer's body", kDrainTimeout));
        break;
    }
  } else if (aborted_) {
    fail("ClientException", QStringLiteral("the request was cancelled"));
  } else if (error == QNetworkReply::SslHandshakeFailedError) {
    fail("HandshakeException", reply_->errorString());
  } else if (connectionError) {
    fail("SocketException", reply_->errorString());
  } else if (!status.isValid()) {
    fail("HttpException", reply_->errorString());
  } else if (status.toInt() < kFirstReachedStatus || status.toInt() > kLastReachedStatus) {
    fail("HttpException", QStringLiteral("status ") + QString::number(status.toInt()));
  } else {
    succeeded_ = true;
  }
  // The client goes with its connections; neither is deleted inside its own signal.
  reply_->disconnect(this);
  reply_->deleteLater();
  manager_.deleteLater();
  emit finished();
}

}  // namespace tovi::app
