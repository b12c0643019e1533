/*
 * Gives each failure code its log name and builds the exception that carries the code together
 * with its texts and the optional helper exit code.
 */
#include "services/vpn_channel_exception.h"

#include <utility>

namespace tovi::app {

// The names are spelled out by hand, so a renamed or added code needs its line here too.
QString toString(VpnChannelErrorCode code) {
  switch (code) {
    case VpnChannelErrorCode::engineStartFailed:
      return QStringLiteral("VpnChannelErrorCode.engineStartFailed");
    case VpnChannelErrorCode::helperStartFailed:
      return QStringLiteral("VpnChannelErrorCode.helperStartFailed");
    case VpnChannelErrorCode::invalidNativeResponse:
      return QStringLiteral("VpnChannelErrorCode.invalidNativeResponse");
    case VpnChannelErrorCode::methodUnavailable:
      return QStringLiteral("VpnChannelErrorCode.methodUnavailable");
    case VpnChannelErrorCode::nativeFailure:
      return QStringLiteral("VpnChannelErrorCode.nativeFailure");
    case VpnChannelErrorCode::permissionDenied:
      return QStringLiteral("VpnChannelErrorCode.permissionDenied");
    case VpnChannelErrorCode::serviceUnavailable:
      return QStringLiteral("VpnChannelErrorCode.serviceUnavailable");
    case VpnChannelErrorCode::timeout:
      return QStringLiteral("VpnChannelErrorCode.timeout");
  }
  // Reached only by a value outside the enumerators, for instance one cast from a number. Without
  // a default label, compilers that check enum switches can report a code left out above.
  return QStringLiteral("VpnChannelErrorCode.nativeFailure");
}

// An absent technical text differs from an empty one: failureLine replaces the absent one with the
// raw failure's text but logs an empty one as it is.
VpnChannelException::VpnChannelException(VpnChannelErrorCode code, QString userMessage,
                                         std::optional<QString> technical,
                                         std::optional<qint64> helperExitCode)
    : code_(code),
      userMessage_(std::move(userMessage)),
      technical_(std::move(technical)),
      helperExitCode_(helperExitCode) {}

}  // namespace tovi::app
