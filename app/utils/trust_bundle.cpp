#include "utils/trust_bundle.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <stdexcept>

namespace tovi::app {

void TrustBundle::install(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("Unable to read the certificate bundle " + path.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (certificates.isEmpty()) {
    throw std::runtime_error("The certificate bundle " + path.toStdString() +
                             " holds no PEM certificate");
  }
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.addCaCertificates(certificates);
  QSslConfiguration::setDefaultConfiguration(configuration);
}

}  // namespace tovi::app
