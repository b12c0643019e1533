// How a failure of a "v2ray" channel call becomes a VpnChannelException, with the text tests
// and the cleaning of native texts it relies on, and the log lines of mapped failures.
#pragma once

#include <QString>

#include <exception>

#include "services/vpn_channel_exception.h"

namespace tovi::app {

// Shown for the service that cannot be reached, by the mapping and by the helper step.
inline constexpr char kVpnServiceUnavailableMessage[] =
    "The keloconnect service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once, then retry.";
inline constexpr char kVpnTimeoutMessage[] = "The VPN operation took too long. Please try again.";

class VpnChannelErrorMapper {
 public:
  // By the kind of the failure: a VpnChannelException unchanged; a not-implemented answer; a
  // channel error by its code and texts; the application's own time-out of a call
  // (TimeoutError); anything else gets the default code and message.
  static VpnChannelException _mapError(std::exception_ptr error, VpnChannelErrorCode defaultCode,
                                       const QString& defaultMessage);

  // Whether a text reports the service as not reachable (its pipe or its service manager).
  static bool _isWindowsServiceUnavailableText(const QString& text);

  // "none" for a blank text; line breaks folded into blanks; at most 300 characters and "...".
  static QString _sanitizeNativeText(const QString& text);

  // The failure's own text form.
  static QString textOf(std::exception_ptr error);

  // "V2RayChannel <operation> failed: code=…, userMessage=…, technical=…" for a failure mapped
  // from raw.
  static QString failureLine(const QString& operation, const VpnChannelException& mapped,
                             std::exception_ptr raw);
  // "V2RayChannel non-fatal <operation> error: code=…, technical=…": raw mapped with the readers'
  // default.
  static QString nonFatalLine(const QString& operation, std::exception_ptr raw);
};

}  // namespace tovi::app
