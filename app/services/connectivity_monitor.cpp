/*
 * Reports network changes from Qt's process-wide facility, each one at once and each burst once
 * more when it settles. Both facility signals lead to one handler, which emits the current results
 * and starts a single-shot timer; the timer's timeout is the settled signal.
 */
#include "services/connectivity_monitor.h"

namespace tovi::app {
namespace {

using Reachability = QNetworkInformation::Reachability;
using TransportMedium = QNetworkInformation::TransportMedium;

constexpr char16_t kNetworkManagerBackend[] = u"networkmanager";

QString MediumText(TransportMedium medium) {
  switch (medium) {
    case TransportMedium::Ethernet:
      return QStringLiteral("ethernet");
    case TransportMedium::WiFi:
      return QStringLiteral("wifi");
    case TransportMedium::Cellular:
      return QStringLiteral("mobile");
    case TransportMedium::Bluetooth:
      return QStringLiteral("bluetooth");
    // Also takes an unknown medium and any value a later Qt adds.
    default:
      return QStringLiteral("other");
  }
}

}  // namespace

QNetworkInformation* ConnectivityMonitor::facility() {
  // A back-end that is already loaded is kept, whoever loaded it. The default is tried only when
  // the named one fails.
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByName(kNetworkManagerBackend)) {
    QNetworkInformation::loadDefaultBackend();
  }
  return QNetworkInformation::instance();
}

QString ConnectivityMonitor::results() {
  const QNetworkInformation* information = facility();
  if (!information) return QStringLiteral("[other]");
  // Only a definite disconnection gives "[none]"; unknown or merely local reachability goes on to
  // the medium.
  if (information->reachability() == Reachability::Disconnected) return QStringLiteral("[none]");
  return QLatin1Char('[') + MediumText(information->transportMedium()) + QLatin1Char(']');
}

ConnectivityMonitor::ConnectivityMonitor(TimeScale scale, QObject* parent) : QObject(parent) {
  // Precise: a coarse timer may fire up to 5 % early.
  settle_.setTimerType(Qt::PreciseTimer);
  settle_.setSingleShot(true);
  settle_.setInterval(scale(kConnectivitySettleDelay));
  connect(&settle_, &QTimer::timeout, this, &ConnectivityMonitor::connectivitySettled);
  QNetworkInformation* information = facility();
  if (!information) return;
  connect(information, &QNetworkInformation::reachabilityChanged, this,
          &ConnectivityMonitor::onChange);
  connect(information, &QNetworkInformation::transportMediumChanged, this,
          &ConnectivityMonitor::onChange);
}

// Changes at 0, 100 and 250 ms give three change signals and, unscaled, one settled signal at
// about 300 ms.
void ConnectivityMonitor::onChange() {
  emit connectivityChanged(results());
  // Started by the first change only: a steady stream of changes still settles.
  if (!settle_.isActive()) settle_.start();
}

}  // namespace tovi::app
