// One direct HTTPS GET of the direct internet check, on a client of its own, with a limit for
// each phase: opening the connection (TCP and TLS), sending the request until the answer's
// headers, and draining the answer. It starts when made and succeeds on a status from 200 to
// 499 with the whole answer read; the client is closed with force when it ends, however it ends.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

#include "services/http_transport.h"

namespace tovi::app {

class DirectProbeRequest : public QObject {
  Q_OBJECT

 public:
  explicit DirectProbeRequest(const QUrl& url, QObject* parent = nullptr);
  ~DirectProbeRequest() override;

  bool isFinished() const { return phase_ == Phase::done; }
  bool succeeded() const { return succeeded_; }
  // For a failed request: the host, ": ", the kind of the error and the error in brackets.
  const QString& failure() const { return failure_; }

  // Ends a running request at once, as a failure.
  void abort();

 signals:
  // Once, when the request has ended.
  void finished();

 private:
  enum class Phase { opening, sending, draining, done };

  void enter(Phase phase);
  void end();
  void fail(const char* kind, const QString& error);

  QUrl url_;
  NetworkManagerHandle manager_;
  QPointer<QNetworkReply> reply_;
  QTimer limit_;
  Phase phase_ = Phase::opening;
  // The phase whose limit ended the request.
  std::optional<Phase> timedOut_;
  bool aborted_ = false;
  bool succeeded_ = false;
  QString failure_;
};

}  // namespace tovi::app
