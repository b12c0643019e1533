/*
 * Forwards access checks and temporary key requests to the gate and callback given at
 * construction. A check runs in a free coroutine that shares ownership of the gate, so it does not
 * depend on this object after the call.
 */
#include "ui/shared/screen_access_gate.h"

#include <stdexcept>
#include <utility>

namespace tovi::app {
namespace {

// The gate lives in this frame: the object may go while the backend answers.
QCoro::Task<bool> Ensure(std::shared_ptr<VpnAccessGate> gate,
                         std::shared_ptr<ScreenContext> context, VpnServer server) {
  QCoro::Task<bool> check = gate->ensureVpnAccessAllowed(std::move(context), std::move(server));
  const bool allowed = co_await std::move(check);
  co_return allowed;
}

}  // namespace

ScreenAccessGate::ScreenAccessGate(
    std::shared_ptr<VpnAccessGate> gate,
    VpnAccessGate::RequestTemporaryKeyAccess requestTemporaryKeyAccess, QObject* parent)
    : QObject(parent),
      gate_(std::move(gate)),
      requestTemporaryKeyAccess_(std::move(requestTemporaryKeyAccess)) {
  // Tests the member, since the parameter has been moved from by now.
  if (!gate_) throw std::invalid_argument("ScreenAccessGate needs a gate");
}

QCoro::Task<bool> ScreenAccessGate::ensureVpnAccessAllowed(std::shared_ptr<ScreenContext> context,
                                                           VpnServer server) {
  return Ensure(gate_, std::move(context), std::move(server));
}

void ScreenAccessGate::requestTemporaryKeyAccess(std::shared_ptr<ScreenContext> screen) const {
  // Without a callback this does nothing; offersTemporaryKeyAccess() tells a screen beforehand.
  if (requestTemporaryKeyAccess_) requestTemporaryKeyAccess_(std::move(screen));
}

}  // namespace tovi::app
