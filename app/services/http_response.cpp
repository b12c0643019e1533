/*
 * Looks up headers without regard to case and decodes a response body by its declared charset.
 * body and isUtf8 both take the name from charset, so they judge the same header value.
 */
#include "services/http_response.h"

#include <QStringDecoder>

namespace tovi::app {

QString headerValue(const HttpHeaders& headers, const QString& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return QString();
}

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return QByteArray();
}

QByteArray HttpResponse::charset() const {
  const QList<QByteArray> parts = header("Content-Type").split(';');
  const QByteArray mime = parts.value(0).trimmed().toLower();
  QByteArray charset;
  // Part 0 is the media type, so parameters start at 1; a later charset replaces an earlier one.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    if (parameter.toLower().startsWith("charset=")) {
      charset = parameter.mid(8).trimmed();
      // Two characters at least, so that a lone quote does not count as both ends.
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
        charset = charset.mid(1, charset.size() - 2);
      }
    }
  }
  if (charset.isEmpty() && mime == "application/json") charset = "UTF-8";
  return charset;
}

QString HttpResponse::body() const {
  const QByteArray name = charset();
  QStringDecoder decoder(name.isEmpty() ? "ISO-8859-1" : name.constData());
  // An unknown name leaves the decoder invalid; Latin-1 maps every byte to a character.
  if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Latin1);
  return decoder.decode(bodyBytes);
}

bool HttpResponse::isUtf8() const {
  const QByteArray name = charset();
  return !name.isEmpty() &&
         QStringConverter::encodingForName(name.constData()) == QStringConverter::Utf8;
}

}  // namespace tovi::app
