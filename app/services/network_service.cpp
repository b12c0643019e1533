/*
 * Answers whether the internet seems reachable, without opening a connection to the host. A
 * reported disconnection ends the probe at once; otherwise one look-up of the host must give a
 * non-null first address within the scaled time-out. Every exception becomes false.
 */
#include "services/network_service.h"

#include <QHostInfo>
#include <QNetworkInformation>

#include <optional>

#include "tovi/app/build_settings.h"
#include "utils/flight.h"

namespace tovi::app {
namespace {

// False when the facility says there is no connection; true when it says otherwise or cannot
// tell (no back-end on this machine).
bool ConnectivityAllows() {
  // A failed load leaves no instance, so the next probe tries again.
  if (!QNetworkInformation::instance()) {
    QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  }
  const QNetworkInformation* information = QNetworkInformation::instance();
  if (!information) return true;
  return information->reachability() != QNetworkInformation::Reachability::Disconnected;
}

}  // namespace

NetworkService::NetworkService(QString host, TimeScale scale)
    : host_(host.isEmpty() ? QString::fromUtf8(build::kReachabilityHost) : std::move(host)),
      scale_(scale) {}

std::shared_ptr<const NetworkService> NetworkService::shared() {
  static const auto instance = std::make_shared<const NetworkService>();
  return instance;
}

QCoro::Task<bool> NetworkService::hasInternetConnection() const {
  try {
    if (!ConnectivityAllows()) co_return false;
    FlightSignal signal;
    std::optional<QHostInfo> info;
    const int id = QHostInfo::lookupHost(host_, &signal, [&info, &signal](const QHostInfo& found) {
      info = found;
      emit signal.finished();
    });
    // If the callback has already run, its signal is past and waiting would only run into the
    // time-out.
    if (!info) co_await qCoro(&signal, &FlightSignal::finished, scale_(kReachabilityLookupTimeout));
    if (!info) {
      // The callback writes to info and signal in this frame, so the look-up is ended before they
      // go.
      QHostInfo::abortHostLookup(id);
      co_return false;
    }
    if (info->error() != QHostInfo::NoError) co_return false;
    const QList<QHostAddress> addresses = info->addresses();
    co_return !addresses.isEmpty() && !addresses.first().isNull();
  } catch (...) {
    co_return false;
  }
}

}  // namespace tovi::app
