// The direct internet check: does the machine reach the internet on its own network, outside
// the tunnel? Three direct HTTPS requests at once (a trace page, a public-IP echo, an HTTP-204
// page), the first success wins; a look-up of a public resolver's name runs beside them for the
// console line only. The start tries up to three times, the watchdog once.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace tovi::app {

class DirectInternetCheck {
 public:
  struct Endpoints {
    QUrl traceUrl;
    QUrl ipUrl;
    QUrl connectivityCheckUrl;
    QString resolverHost;

    // The build's settings.
    static Endpoints fromBuild();
  };
  // The platform's connectivity status as a text, for the console; throws when it cannot tell.
  using ConnectivityHint = std::function<QString()>;

  explicit DirectInternetCheck(Endpoints endpoints = Endpoints::fromBuild(),
                               ConnectivityHint connectivity = platformConnectivity());
  DirectInternetCheck(const DirectInternetCheck&) = delete;
  DirectInternetCheck& operator=(const DirectInternetCheck&) = delete;

  // True when one of the tries succeeds: three with retryDuringStartup (250 ms and 500 ms
  // apart), else one. Never throws; false once the object is gone.
  QCoro::Task<bool> hasRealInternet(bool retryDuringStartup = false);
  // One try: true at the first request that reaches its endpoint, false once all three failed.
  QCoro::Task<bool> _probeDirectInternetOnce();

  // The reachability of the platform's connectivity facility.
  static ConnectivityHint platformConnectivity();

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Endpoints endpoints_;
  ConnectivityHint connectivity_;
};

}  // namespace tovi::app
