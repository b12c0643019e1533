// The access gate as the screens reach it from QML: one process-wide object, made by the
// start-up over the connection manager's access pass, and given to the controllers that check
// access before a start.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QObject>

#include <memory>

#include "model/vpn_server.h"
#include "utils/screen_context.h"
#include "utils/vpn_access_gate.h"

namespace tovi::app {

class ScreenAccessGate : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The start-up gives the process's own object.")

 public:
  // gate: never null.
  explicit ScreenAccessGate(std::shared_ptr<VpnAccessGate> gate, QObject* parent = nullptr);

  // As VpnAccessGate::ensureVpnAccessAllowed: true when the backend grants access; false after
  // showing the denial or when the screen has gone; failures of the request pass on.
  QCoro::Task<bool> ensureVpnAccessAllowed(std::shared_ptr<ScreenContext> context,
                                           VpnServer server);

 private:
  std::shared_ptr<VpnAccessGate> gate_;
};

}  // namespace tovi::app
