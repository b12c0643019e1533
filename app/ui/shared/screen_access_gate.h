// The access gate as the screens reach it from QML: one process-wide object, made by the
// start-up over the connection manager's access pass, and given to the controllers that check
// access before a start.
#pragma once

#include <QtQml/qqml.h>
#include <QCoroTask>
#include <QObject>

#include <memory>

#include "access/vpn_access_gate.h"
#include "model/vpn_server.h"
#include "utils/screen_context.h"

namespace tovi::app {

class ScreenAccessGate : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The start-up gives the process's own object.")

 public:
  // gate: never null. requestTemporaryKeyAccess: the application's own temporary key request
  // (the one the gate's "Get Key" starts), for the screens that offer it outside a denial.
  explicit ScreenAccessGate(std::shared_ptr<VpnAccessGate> gate,
                            VpnAccessGate::RequestTemporaryKeyAccess requestTemporaryKeyAccess = {},
                            QObject* parent = nullptr);

  // As VpnAccessGate::ensureVpnAccessAllowed: true when the backend grants access; false after
  // showing the denial or when the screen has gone; failures of the request pass on.
  QCoro::Task<bool> ensureVpnAccessAllowed(std::shared_ptr<ScreenContext> context,
                                           VpnServer server);

  bool offersTemporaryKeyAccess() const { return bool(requestTemporaryKeyAccess_); }
  // Starts the application's temporary key request for the screen; does not wait.
  void requestTemporaryKeyAccess(std::shared_ptr<ScreenContext> screen) const;

 private:
  std::shared_ptr<VpnAccessGate> gate_;
  VpnAccessGate::RequestTemporaryKeyAccess requestTemporaryKeyAccess_;
};

}  // namespace tovi::app
