// What the start's own access check does to the connection state holder that owns it.
#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>

namespace tovi::app {

class VpnAccessCheckHost {
 public:
  virtual ~VpnAccessCheckHost() = default;

  // The start is refused: the tunnel is not running (no start time, the connection clock
  // stopped) and the holder shows the error state with this text.
  virtual void _refuseStart(const QString& message) = 0;
  // The user text for a failure.
  virtual QCoro::Task<QString> _friendlyErrorMessage(std::exception_ptr error) = 0;
  // Logs the failure of the operation.
  virtual void _logError(const QString& operation, std::exception_ptr error) = 0;
};

}  // namespace tovi::app
