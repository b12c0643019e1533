// Tests reach only loopback and their own namespaces. Every part the application builds from the
// build's settings (the backend, the three probe endpoints, the resolver and reachability hosts,
// the messenger link) points at public hosts; a test that leaves such a part unset would reach
// them. Installed by the tests' mains, the guard fails the running test by the host's name and
// sends the request to a closed loopback port instead, so nothing leaves the machine.
#pragma once

#include <QNetworkProxyFactory>
#include <QSet>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include "tovi/app/build_settings.h"

namespace tovi::app::testing {

class PublicHostGuard : public QNetworkProxyFactory {
 public:
  // The process-wide guard over every Qt network request and proxied socket of the process.
  static void install() { QNetworkProxyFactory::setApplicationProxyFactory(new PublicHostGuard); }

  static bool isBuildHost(const QString& host) {
    static const QSet<QString> hosts = [] {
      QSet<QString> names;
      for (const char* url : {build::kBackendBaseUrl, build::kProbeTraceUrl, build::kProbeIpUrl,
                              build::kProbe204Url, build::kMessengerUrl}) {
        names.insert(QUrl(QString::fromUtf8(url)).host().toLower());
      }
      names.insert(QString::fromUtf8(build::kProbeResolverHost).toLower());
      names.insert(QString::fromUtf8(build::kReachabilityHost).toLower());
      return names;
    }();
    return hosts.contains(host.toLower());
  }

  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString host = query.peerHostName().isEmpty() ? query.url().host() : query.peerHostName();
    if (!isBuildHost(host)) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    ADD_FAILURE() << "a test reached for the build's public host " << host.toStdString()
                  << ": give the part a loopback peer";
    // Port 1 on loopback: refused at once.
    return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1)};
  }
};

}  // namespace tovi::app::testing
