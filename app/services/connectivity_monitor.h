// The machine's connectivity changes for the watchdog, from Qt's connectivity facility. Every
// change of reachability or transport medium is told at once with the connectivity results; one
// settling signal follows kConnectivitySettleDelay after the first change of a burst, and the
// changes within that wait join it, so a burst of changes makes one check.
//
// The facility is process-wide and keeps the first back-end that loads. NetworkManager's is
// asked for first (inside a network namespace it is the one that reports changes); otherwise
// whichever loads. Without one no change is ever told.
#pragma once

#include <QNetworkInformation>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

#include "utils/time_scale.h"

namespace tovi::app {

inline constexpr std::chrono::milliseconds kConnectivitySettleDelay{300};

class ConnectivityMonitor : public QObject {
  Q_OBJECT

 public:
  explicit ConnectivityMonitor(TimeScale scale = {}, QObject* parent = nullptr);

  // The facility, loaded on first use; none when no back-end loads on this machine.
  static QNetworkInformation* facility();
  // The results as the console shows them: "[none]" without a connection, else the medium,
  // e.g. "[ethernet]", or "[other]" when the medium (or, without a back-end, anything) is
  // unknown.
  static QString results();

  // False when no back-end loaded: no change will be told.
  bool available() const { return facility() != nullptr; }

 signals:
  // A change, with the results it left.
  void connectivityChanged(const QString& results);
  // The wait after the first change of a burst has passed.
  void connectivitySettled();

 private:
  void onChange();

  QTimer settle_;
};

}  // namespace tovi::app
