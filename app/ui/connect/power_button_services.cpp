/*
 * Wraps an access gate, a registration service factory and a reporter in the function objects of
 * Parts, so that the caller handles only those and not the classes behind them.
 */
#include "ui/connect/power_button_services.h"

#include <utility>

namespace tovi::app {
namespace {

// The gate and the service live in these frames, not in the caller's.
QCoro::Task<bool> CheckAccess(std::shared_ptr<VpnAccessGate> gate,
                              std::shared_ptr<ScreenContext> screen, VpnServer server) {
  const bool allowed = co_await gate->ensureVpnAccessAllowed(std::move(screen), std::move(server));
  co_return allowed;
}

QCoro::Task<void> ForceRegistration(std::shared_ptr<DeviceBootstrapService> bootstrap) {
  co_await bootstrap->registerDeviceIfNeeded(true);
}

}  // namespace

PowerButtonServices::Parts PowerButtonServices::over(
    std::shared_ptr<VpnAccessGate> gate,
    std::function<std::shared_ptr<DeviceBootstrapService>()> makeBootstrap,
    std::shared_ptr<ClientErrorReporter> reporter, std::shared_ptr<ErrorSink> errorHooks) {
  Parts parts;
  // The lambda shares ownership of the gate and hands it on to each check, so a check under way
  // outlives these Parts. gate must not be null, since CheckAccess dereferences it.
  parts.accessCheck = [gate](std::shared_ptr<ScreenContext> screen, VpnServer server) {
    return CheckAccess(gate, std::move(screen), std::move(server));
  };
  // The factory runs when a repair is asked for, not here. It must not be empty: calling an empty
  // std::function throws.
  parts.repairDevice = [makeBootstrap = std::move(makeBootstrap)] {
    return ForceRegistration(makeBootstrap());
  };
  parts.report = [reporter](const QString& errorType, const QString& message,
                            const std::optional<QString>& stack,
                            const std::optional<int>& statusCode) {
    // Without a reporter the report is dropped.
    if (reporter) reporter->report(errorType, message, stack, statusCode);
  };
  parts.errorHooks = std::move(errorHooks);
  return parts;
}

PowerButtonServices::PowerButtonServices(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {}

}  // namespace tovi::app
