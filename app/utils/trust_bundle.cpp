/*
 * Loads PEM certificates into the process-wide default TLS configuration in three steps: read,
 * parse, trust. Each step hands its result to the next, and a failed open or an empty parse throws
 * before the defaults are touched.
 */
#include "utils/trust_bundle.h"

#include <QFile>
#include <QSslConfiguration>

#include <stdexcept>

namespace tovi::app {

void TrustBundle::install(const QString& path) {
  trust(parse(read(path), path));
}

QByteArray TrustBundle::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("Unable to read the certificate bundle " + path.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  return file.readAll();
}

QList<QSslCertificate> TrustBundle::parse(const QByteArray& bundle, const QString& path) {
  // Bytes without a certificate give an empty list, not an error, so emptiness is the sign of
  // failure.
  QList<QSslCertificate> certificates = QSslCertificate::fromData(bundle, QSsl::Pem);
  if (certificates.isEmpty()) {
    throw std::runtime_error("The certificate bundle " + path.toStdString() +
                             " holds no PEM certificate");
  }
  return certificates;
}

void TrustBundle::trust(const QList<QSslCertificate>& certificates) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Appends to the CAs already in the copied default, which stay trusted.
  configuration.addCaCertificates(certificates);
  QSslConfiguration::setDefaultConfiguration(configuration);
}

}  // namespace tovi::app
