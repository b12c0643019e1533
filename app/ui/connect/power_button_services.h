// What the power button needs beyond the connection holder: the screens' access check before a
// start, the device repair that a backend which does not know the device asks for, the error
// reports to the backend and the application's error hooks. The start-up makes one over the
// application's own pieces; tests make one over theirs.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "access/vpn_access_gate.h"
#include "model/vpn_server.h"
#include "services/client_error_reporter.h"
#include "services/device_bootstrap_service.h"
#include "ui/shared/error_sink.h"
#include "utils/screen_context.h"

namespace tovi::app {

class PowerButtonServices : public QObject {
  Q_OBJECT

 public:
  // VpnAccessGate::ensureVpnAccessAllowed: true allowed, false refused (already shown) or the
  // screen left; throws on a failed request.
  using AccessCheck =
      std::function<QCoro::Task<bool>(std::shared_ptr<ScreenContext> screen, VpnServer server)>;
  // Registers the device again, forced, on a new registration service.
  using RepairDevice = std::function<QCoro::Task<void>()>;
  // ClientErrorReporter::report; returns at once.
  using Report = std::function<void(const QString& errorType, const QString& message,
                                    const std::optional<QString>& stack,
                                    const std::optional<int>& statusCode)>;

  struct Parts {
    AccessCheck accessCheck;
    RepairDevice repairDevice;
    Report report;
    // None: a failure that nobody handles is logged.
    std::shared_ptr<ErrorSink> errorHooks;
  };

  // The application's pieces: the gate, a new registration service per repair and the reporter.
  static Parts over(std::shared_ptr<VpnAccessGate> gate,
                    std::function<std::shared_ptr<DeviceBootstrapService>()> makeBootstrap,
                    std::shared_ptr<ClientErrorReporter> reporter,
                    std::shared_ptr<ErrorSink> errorHooks);

  explicit PowerButtonServices(Parts parts, QObject* parent = nullptr);

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
};

}  // namespace tovi::app
