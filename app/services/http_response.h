// A received HTTP response, whatever its status.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace tovi::app {

// Request headers in the order they were built.
using HttpHeaders = QList<QPair<QString, QString>>;

// The value of a header (names compare without case), empty when absent.
QString headerValue(const HttpHeaders& headers, const QString& name);

struct HttpResponse {
  int statusCode = 0;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray bodyBytes;

  QByteArray header(const QByteArray& name) const;
  // The body decoded with the charset of the Content-Type header: "application/json" without a
  // charset is UTF-8; a missing or unknown charset otherwise means ISO-8859-1.
  QString body() const;
  // True when body() decodes UTF-8.
  bool isUtf8() const;

 private:
  QByteArray charset() const;
};

}  // namespace tovi::app
