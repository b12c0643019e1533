/*
 * Turns a failed native call into one VpnChannelException and writes the log lines for it.
 * _mapError rethrows the captured exception and sorts it by type; a channel error goes on to
 * MapChannelError, which tests its code and cleaned text in a fixed order where the first match
 * wins. For a channel error the sentence shown to the user is a fixed constant or the caller's
 * default, and native wording goes only into the technical text. failureLine takes a failure
 * already mapped, while nonFatalLine maps the raw one itself.
 */
#include "services/vpn_channel_error_mapper.h"

#include <QRegularExpression>
#include <QStringList>

#include "exceptions/channel_call_error.h"
#include "exceptions/timeout_error.h"

namespace tovi::app {
namespace {

constexpr char kMethodUnavailableMessage[] =
    "The VPN component is unavailable. Please restart the application.";
constexpr char kLocalNetworkMessage[] =
    "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet connection and try "
    "again.";
constexpr char kPermissionDeniedMessage[] =
    "The application does not have permission to control the VPN.";
constexpr char kNonFatalMessage[] = "Something went wrong while checking the VPN.";
constexpr char kCallTimedOutTechnical[] = "Native channel call timed out.";
constexpr char kUnknownErrorText[] = "unknown error";

// Compared with a lower-cased code, so these must stay lower case. The local network code must be
// the whole code, while the three parts match anywhere in it: "PIPE_TIMEOUT" is tested as
// "pipe_timeout" and counts as a time-out.
constexpr char kLocalNetworkFailedCode[] = "local_network_failed";
constexpr char kServiceUnavailableCode[] = "service_unavailable";
constexpr char kTimeoutCodePart[] = "timeout";
constexpr char kPermissionCodePart[] = "permission";
constexpr char kDeniedCodePart[] = "denied";

// Names the service is known by in native texts.
constexpr const char* kServiceNames[] = {"zuroririzad", "devozoduvadire"};
// Searched for in lower-cased text, so a hint with a capital letter would never match.
constexpr const char* kUnavailableHints[] = {
    "pipe",        "service is unavailable", "service unavailable",
    "openservice", "startservice",           "service is not running"};

constexpr qsizetype kNativeTextLimit = 300;
constexpr char kNoText[] = "none";
constexpr char kCutMark[] = "...";

// Empty when the details are missing, null or have no text form, such as a map; the message then
// stands alone.
QString DetailsText(const QVariant& details) {
  if (!details.isValid() || details.isNull() || !details.canConvert<QString>()) return QString();
  return details.toString();
}

VpnChannelException MapChannelError(const ChannelCallError& error, VpnChannelErrorCode defaultCode,
                                    const QString& defaultMessage) {
  const QString code = error.code().toLower();
  // The text test below works on this cleaned and shortened text, so words beyond the limit do not
  // count there. A blank message without details becomes "none".
  const QString details = VpnChannelErrorMapper::_sanitizeNativeText(
      error.message() + QLatin1Char(' ') + DetailsText(error.details()));
  const QString technical = QStringLiteral("PlatformException(code=") + error.code() +
                            QStringLiteral(", details=") + details + QStringLiteral(")");
  if (code == QString::fromUtf8(kLocalNetworkFailedCode)) {
    return {VpnChannelErrorCode::helperStartFailed, QString::fromUtf8(kLocalNetworkMessage),
            technical};
  }
  // Before the text test: the host's pipe time-out ("TIMEOUT", "… pipe operation failed.
  // Error=1460") names the pipe, yet the service may still be finishing the start.
  if (code.contains(QString::fromUtf8(kTimeoutCodePart))) {
    return {VpnChannelErrorCode::timeout, QString::fromUtf8(kVpnTimeoutMessage), technical};
  }
  // The code is joined to the details so that a service name in one and a hint in the other still
  // count together.
  if (code == QString::fromUtf8(kServiceUnavailableCode) ||
      VpnChannelErrorMapper::_isWindowsServiceUnavailableText(code + QLatin1Char(' ') + details)) {
    return {VpnChannelErrorCode::serviceUnavailable,
            QString::fromUtf8(kVpnServiceUnavailableMessage), technical};
  }
  // By the code alone: a message may quote a file error of the proxy core.
  if (code.contains(QString::fromUtf8(kPermissionCodePart)) ||
      code.contains(QString::fromUtf8(kDeniedCodePart))) {
    return {VpnChannelErrorCode::permissionDenied, QString::fromUtf8(kPermissionDeniedMessage),
            technical};
  }
  // No rule matched: code "ENGINE_FAILED" with message "exit 1" keeps the caller's default and
  // gets the technical text "PlatformException(code=ENGINE_FAILED, details=exit 1)".
  return {defaultCode, defaultMessage, technical};
}

}  // namespace

VpnChannelException VpnChannelErrorMapper::_mapError(std::exception_ptr error,
                                                     VpnChannelErrorCode defaultCode,
                                                     const QString& defaultMessage) {
  // Rethrowing a null exception pointer is undefined, so it is answered first, with "unknown
  // error" as the technical text.
  if (!error) return {defaultCode, defaultMessage, textOf(error)};
  try {
    std::rethrow_exception(error);
  } catch (const VpnChannelException& mapped) {
    // Already mapped further down: a second mapping would lose its code and the helper's exit
    // code.
    return mapped;
  } catch (const ChannelCallError& callError) {
    if (callError.kind() == ChannelCallError::Kind::notImplemented) {
      return {VpnChannelErrorCode::methodUnavailable, QString::fromUtf8(kMethodUnavailableMessage),
              textOf(error)};
    }
    return MapChannelError(callError, defaultCode, defaultMessage);
  } catch (const TimeoutError&) {
    return {VpnChannelErrorCode::timeout, QString::fromUtf8(kVpnTimeoutMessage),
            QString::fromUtf8(kCallTimedOutTechnical)};
  } catch (...) {
    return {defaultCode, defaultMessage, textOf(error)};
  }
}

bool VpnChannelErrorMapper::_isWindowsServiceUnavailableText(const QString& text) {
  const QString value = text.trimmed().toLower();
  if (value.isEmpty()) return false;
  if (value.contains(QString::fromUtf8(kServiceUnavailableCode))) return true;
  bool namesService = false;
  for (const char* name : kServiceNames)
    namesService = namesService || value.contains(QString::fromUtf8(name));
  // A hint alone is too common a word: "pipe closed" gives false, "zuroririzad pipe closed" gives
  // true.
  if (!namesService) return false;
  for (const char* hint : kUnavailableHints) {
    if (value.contains(QString::fromUtf8(hint))) return true;
  }
  return false;
}

QString VpnChannelErrorMapper::_sanitizeNativeText(const QString& text) {
  if (text.trimmed().isEmpty()) return QString::fromUtf8(kNoText);
  static const QRegularExpression kLineBreaks(QStringLiteral("[\\r\\n]+"));
  QString cleaned = QString(text).replace(kLineBreaks, QStringLiteral(" ")).trimmed();
  if (cleaned.size() <= kNativeTextLimit) return cleaned;
  // A character outside the basic plane is never cut in half.
  qsizetype length = kNativeTextLimit;
  // Reading at(length) is in range because the text is longer than the limit here. A pair at
  // positions 299 and 300 leaves 299 characters, 302 with the mark.
  if (cleaned.at(length - 1).isHighSurrogate() && cleaned.at(length).isLowSurrogate()) --length;
  return cleaned.left(length) + QString::fromUtf8(kCutMark);
}

QString VpnChannelErrorMapper::textOf(std::exception_ptr error) {
  if (!error) return QString::fromUtf8(kUnknownErrorText);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
    return QString::fromUtf8(kUnknownErrorText);
  }
}

QString VpnChannelErrorMapper::failureLine(const QString& operation,
                                           const VpnChannelException& mapped,
                                           std::exception_ptr raw) {
  QString technical;
  if (mapped.technical()) {
    technical = *mapped.technical();
  } else if (!raw) {
    technical = textOf(raw);
  } else {
    try {
      std::rethrow_exception(raw);
    } catch (const VpnChannelException&) {
      // The what() of this type is only its type name, so "none" is logged instead.
      technical = QString::fromUtf8(kNoText);
    } catch (...) {
      technical = textOf(raw);
    }
  }
  return QStringLiteral("V2RayChannel ") + operation + QStringLiteral(" failed: code=") +
         toString(mapped.code()) + QStringLiteral(", userMessage=") + mapped.userMessage() +
         QStringLiteral(", technical=") + technical;
}

QString VpnChannelErrorMapper::nonFatalLine(const QString& operation, std::exception_ptr raw) {
  const VpnChannelException mapped =
      _mapError(raw, VpnChannelErrorCode::nativeFailure, QString::fromUtf8(kNonFatalMessage));
  // The technical text is absent only when raw was a VpnChannelException without one; its type
  // name is then logged.
  return QStringLiteral("V2RayChannel non-fatal ") + operation + QStringLiteral(" error: code=") +
         toString(mapped.code()) + QStringLiteral(", technical=") +
         mapped.technical().value_or(textOf(raw));
}

}  // namespace tovi::app
