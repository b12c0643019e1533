// Ends the tunnel probes that share it: a cancel or stop of the connection has no use for a
// probe of the tunnel it is tearing down. Once aborted it stays so; whoever probes again takes a
// fresh one.
#pragma once

#include <QObject>

namespace tovi::app {

class ProbeAbort : public QObject {
  Q_OBJECT

 public:
  bool requested() const { return requested_; }
  void abort() {
    if (requested_) return;
    requested_ = true;
    emit aborted();
  }

 signals:
  void aborted();

 private:
  bool requested_ = false;
};

}  // namespace tovi::app
