// Adds the CA certificates of a PEM bundle to the trust of every HTTPS connection of the process.
// The steps one by one let a caller read the file at once and parse it on another thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

namespace tovi::app {

class TrustBundle {
 public:
  // Throws std::runtime_error when the file cannot be read or holds no PEM certificate.
  static void install(const QString& path);

  // The file's bytes; throws std::runtime_error when it cannot be read.
  static QByteArray read(const QString& path);
  // Any thread. Throws std::runtime_error when the bytes hold no PEM certificate.
  static QList<QSslCertificate> parse(const QByteArray& bundle, const QString& path);
  // Adds them to the default configuration of every later connection.
  static void trust(const QList<QSslCertificate>& certificates);
};

}  // namespace tovi::app
