// The mapping of every kind of channel-call failure into a VpnChannelException, its text test
// and the cleaning of native texts.
#include "services/vpn_channel_error_mapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "exceptions/channel_call_error.h"
#include "exceptions/timeout_error.h"

namespace tovi::app {
namespace {

using Code = VpnChannelErrorCode;

// Passed in as the default message. The table pairs this text with engineStartFailed and the stop
// text with nativeFailure, and expects the pair back unchanged wherever the mapper finds no more
// specific kind.
constexpr char kStartDefault[] = "The VPN engine could not be started. Please try again.";
constexpr char kStopDefault[] = "The VPN engine could not be stopped safely.";
// Expected whether the start or the stop default was passed in: the recognised kind replaces both
// the default code and the default text.
constexpr char kUnavailable[] =
    "The keloconnect service is unavailable. Run windows/installer/install_service.ps1 as "
    "administrator once, then retry.";
constexpr char kTookTooLong[] = "The VPN operation took too long. Please try again.";

// Runs the callable and hands back what it threw, in the form the mapper takes. It catches
// everything, since one case throws a plain int.
std::exception_ptr ErrorOf(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    // Has to be read inside the handler, where the exception is still the current one; the
    // returned pointer then keeps it alive after the handler ends.
    return std::current_exception();
  }
  // A callable that throws nothing gives null, the same input as the "no failure object" case, so
  // a lambda that lacks its throw is tested as an unknown error.
  return nullptr;
}

// Without the third argument the details are an invalid QVariant, which adds nothing to the
// technical text: a null message with no details is expected as "none".
std::exception_ptr ChannelError(const QString& code, const QString& message,
                                const QVariant& details = QVariant()) {
  // Capturing by reference is fine here because ErrorOf calls the lambda before it returns, while
  // the parameters still exist.
  return ErrorOf([&] { throw ChannelCallError::error(code, message, details); });
}

// One table row: the error and the two defaults go into the mapper, and the last three fields are
// what must come out. The rows are filled by position, so the order of the fields matters.
struct MapCase {
  const char* name;
  std::exception_ptr error;
  Code defaultCode;
  QString defaultMessage;
  Code code;
  QString userMessage;
  // An empty optional means that the mapped exception carries no technical text at all, which
  // differs from the literal text "none" expected for an empty channel message.
  std::optional<QString> technical;
};

// Builds the expected technical text of a channel error. The caller gives the details already
// joined and cleaned: message "m" with details "SERVICE_UNAVAILABLE" is written "m
// SERVICE_UNAVAILABLE".
QString Technical(const char* code, const QString& details) {
  // Both values go in through one arg call, so a percent sign with a digit inside the code would
  // not be taken for the second placeholder.
  return QStringLiteral("PlatformException(code=%1, details=%2)")
      .arg(QString::fromUtf8(code), details);
}

// Several rows fix which rule wins. The TIMEOUT code beats the service text test, which would
// accept the same pipe message; that test in turn works under any other code, as NATIVE_FAILURE
// and X show; and permission is decided by the code, not by words in the message.
TEST(VpnChannelErrorMapperTest, MapsEveryKindOfFailure) {
  const QString start = QString::fromUtf8(kStartDefault);
  const QString stop = QString::fromUtf8(kStopDefault);
  // 100 units over the limit of 300, so the expected text is 300 x's followed by "...".
  const QString longMessage(400, QLatin1Char('x'));
  // In the row with folded line breaks, the break after "second" becomes one space and the joining
  // of message and details adds another, hence the two spaces before "third". Only a run of line
  // breaks shrinks to one space; neighbouring spaces stay.
  const MapCase cases[] = {
      // The host's pipe time-out names the pipe, yet it is a time-out, not an absent service.
      {"pipe time-out", ChannelError("TIMEOUT", "zuroririzad pipe operation failed. Error=1460"),
       Code::engineStartFailed, start, Code::timeout, kTookTooLong,
       Technical("TIMEOUT", "zuroririzad pipe operation failed. Error=1460")},
      {"time-out without message", ChannelError("TIMEOUT", QString()), Code::nativeFailure, stop,
       Code::timeout, kTookTooLong, Technical("TIMEOUT", "none")},
      {"pipe failure",
       ChannelError("SERVICE_UNAVAILABLE", "zuroririzad pipe operation failed. Error=109"),
       Code::engineStartFailed, start, Code::serviceUnavailable, kUnavailable,
       Technical("SERVICE_UNAVAILABLE", "zuroririzad pipe operation failed. Error=109")},
      {"service not installed",
       ChannelError("SERVICE_UNAVAILABLE",
                    "zuroririzad service is unavailable. Windows error=1060 stage=start-service. "
                    "Repair the Windows app installation if this persists."),
       Code::engineStartFailed, start, Code::serviceUnavailable, kUnavailable,
       Technical("SERVICE_UNAVAILABLE",
                 "zuroririzad service is unavailable. Windows error=1060 stage=start-service. "
                 "Repair the Windows app installation if this persists.")},
      {"text test on another code",
       ChannelError("NATIVE_FAILURE", "Devozoduvadire OpenService failed"), Code::nativeFailure,
       stop, Code::serviceUnavailable, kUnavailable,
       Technical("NATIVE_FAILURE", "Devozoduvadire OpenService failed")},
      {"service_unavailable in the details",
       ChannelError("X", "m", QStringLiteral("SERVICE_UNAVAILABLE")), Code::nativeFailure, stop,
       Code::serviceUnavailable, kUnavailable, Technical("X", "m SERVICE_UNAVAILABLE")},
      {"in use by another window",
       ChannelError("VPN_IN_USE", "The VPN is already controlled by another app window"),
       Code::engineStartFailed, start, Code::engineStartFailed, start,
       Technical("VPN_IN_USE", "The VPN is already controlled by another app window")},
      {"closing", ChannelError("CANCELLED", "Windows app is closing"), Code::nativeFailure, stop,
       Code::nativeFailure, stop, Technical("CANCELLED", "Windows app is closing")},
      {"no physical network", ChannelError("LOCAL_NETWORK_FAILED", "No usable network adapter"),
       Code::engineStartFailed, start, Code::helperStartFailed,
       "Windows could not prepare the VPN network. Check your Wi-Fi or Ethernet connection and "
       "try again.",
       Technical("LOCAL_NETWORK_FAILED", "No usable network adapter")},
      {"permission code", ChannelError("PERMISSION_DENIED", "Access is denied."),
       Code::engineStartFailed, start, Code::permissionDenied,
       "The application does not have permission to control the VPN.",
       Technical("PERMISSION_DENIED", "Access is denied.")},
      {"access denied code", ChannelError("ACCESS_DENIED", QString()), Code::nativeFailure, stop,
       Code::permissionDenied, "The application does not have permission to control the VPN.",
       Technical("ACCESS_DENIED", "none")},
      // A start failure that quotes the core's file error stays a start failure.
      {"permission denied in the message only",
       ChannelError("START_FAILED", "open xray_config_runtime.json: permission denied"),
       Code::engineStartFailed, start, Code::engineStartFailed, start,
       Technical("START_FAILED", "open xray_config_runtime.json: permission denied")},
      {"line breaks folded",
       ChannelError("START_FAILED", "first\r\n\r\nsecond\n", QStringLiteral("third")),
       Code::engineStartFailed, start, Code::engineStartFailed, start,
       Technical("START_FAILED", "first second  third")},
      {"long message cut", ChannelError("INVALID_NATIVE_RESPONSE", longMessage),
       Code::nativeFailure, stop, Code::nativeFailure, stop,
       Technical("INVALID_NATIVE_RESPONSE", QString(300, QLatin1Char('x')) + "...")},
      {"not implemented", ErrorOf([] { throw ChannelCallError::notImplemented("v2ray", "stop"); }),
       Code::nativeFailure, stop, Code::methodUnavailable,
       "The VPN component is unavailable. Please restart the application.",
       QStringLiteral("No implementation found for method stop on channel v2ray")},
      {"own time-out", ErrorOf([] { throw TimeoutError(); }), Code::engineStartFailed, start,
       Code::timeout, kTookTooLong, QStringLiteral("Native channel call timed out.")},
      {"foreign exception", ErrorOf([] { throw std::runtime_error("socket closed"); }),
       Code::engineStartFailed, start, Code::engineStartFailed, start,
       QStringLiteral("socket closed")},
      {"not a standard exception", ErrorOf([] { throw 42; }), Code::nativeFailure, stop,
       Code::nativeFailure, stop, QStringLiteral("unknown error")},
      {"no failure object", nullptr, Code::nativeFailure, stop, Code::nativeFailure, stop,
       QStringLiteral("unknown error")},
      {"already mapped", ErrorOf([] {
         // Code and text differ from the defaults passed beside them, so a mapper that wrapped
         // this exception again would fail the row. The exit code 3 is not compared in the loop;
         // the next test covers exit codes.
         throw VpnChannelException(Code::helperStartFailed, "adapter", std::nullopt, 3);
       }),
       Code::engineStartFailed, start, Code::helperStartFailed, "adapter", std::nullopt},
  };
  for (const MapCase& c : cases) {
    const VpnChannelException mapped =
        VpnChannelErrorMapper::_mapError(c.error, c.defaultCode, c.defaultMessage);
    EXPECT_EQ(toString(mapped.code()), toString(c.code)) << c.name;
    EXPECT_EQ(mapped.userMessage(), c.userMessage) << c.name;
    // Compares optionals, so a missing technical text matches only a missing one.
    EXPECT_EQ(mapped.technical(), c.technical) << c.name;
  }
}

// An exception that is already mapped must keep the fields the table leaves out or has only empty:
// the exit code and a technical text that is present.
TEST(VpnChannelErrorMapperTest, AlreadyMappedPassesWithItsExitCode) {
  const VpnChannelException mapped = VpnChannelErrorMapper::_mapError(
      ErrorOf([] { throw VpnChannelException(Code::helperStartFailed, "a", "t", 4294967299); }),
      Code::engineStartFailed, kStartDefault);
  // 4294967299 is 2^32 + 3: if the exit code passed through a 32-bit integer on its way, it would
  // arrive as 3.
  EXPECT_EQ(mapped.helperExitCode(), 4294967299);
  EXPECT_EQ(mapped.technical(), QStringLiteral("t"));
}

// The text counts as an absent service if it holds service_unavailable in any letter case, or a
// service name together with a service or pipe failure. The name with just "failed" is not enough,
// as the last row shows. The Error=1460 row is true here although the mapper reports a time-out
// for it, because there the TIMEOUT code decides first.
TEST(VpnChannelErrorMapperTest, ServiceUnavailableTextTest) {
  const struct {
    const char* text;
    bool unavailable;
  } cases[] = {
      {"", false},
      {"  \r\n ", false},
      {"  Service_Unavailable: whatever ", true},
      {"pipe operation failed", false},  // no service name
      {"zuroririzad pipe operation failed. Error=1460", true},
      {"DEVOZODUVADIRE StartService failed", true},
      {"zuroririzad service is not running", true},
      {"zuroririzad service unavailable", true},
      {"zuroririzad failed to start the core", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VpnChannelErrorMapper::_isWindowsServiceUnavailableText(QString::fromUtf8(c.text)),
              c.unavailable)
        << c.text;
  }
}

// Order and limits of the cleaning: line breaks are folded and the ends trimmed, an empty result
// becomes "none", and a text over 300 UTF-16 units is cut and gets "...". The dots come on top of
// the limit, so a cut text can be 303 units long.
TEST(VpnChannelErrorMapperTest, CleansNativeText) {
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
  // With 299 y's the pair fills units 300 and 301, so a cut at 300 would leave half a character.
  // With 298 it fills 299 and 300, stays whole, and only the z is lost.
  const struct {
    QString text;
    QString cleaned;
  } cases[] = {
      {"", "none"},
      {"\r\n\n\r", "none"},
      {"  a\r\n\r\nb \n", "a b"},
      {QString(300, 'y'), QString(300, 'y')},
      {QString(301, 'y'), QString(300, 'y') + "..."},
      // The 300th unit is the first half of a pair: the whole character goes.
      {QString(299, 'y') + pair + "z", QString(299, 'y') + "..."},
      {QString(298, 'y') + pair + "z", QString(298, 'y') + pair + "..."},
  };
  for (const auto& c : cases) {
    // The label is cut to 20 units, so the four long rows print the same y's; tell them apart by
    // the compared values.
    EXPECT_EQ(VpnChannelErrorMapper::_sanitizeNativeText(c.text), c.cleaned)
        << c.text.left(20).toStdString();
  }
}

// The lines are compared whole, so any change of wording, order or punctuation in them has to be
// made here too.
TEST(VpnChannelErrorMapperTest, LogLines) {
  const std::exception_ptr inUse = ChannelError("VPN_IN_USE", "in use");
  const VpnChannelException mapped =
      VpnChannelErrorMapper::_mapError(inUse, Code::nativeFailure, kStopDefault);
  EXPECT_EQ(VpnChannelErrorMapper::failureLine("stopWinVPN", mapped, inUse),
            "V2RayChannel stopWinVPN failed: code=VpnChannelErrorCode.nativeFailure, "
            "userMessage=The VPN engine could not be stopped safely., "
            "technical=PlatformException(code=VPN_IN_USE, details=in use)");

  // Thrown without a technical text, which the line prints as "none". The default code and the "x"
  // given to the mapper must not show up, as the exception is already mapped.
  const std::exception_ptr passed =
      ErrorOf([] { throw VpnChannelException(Code::timeout, "slow"); });
  EXPECT_EQ(VpnChannelErrorMapper::failureLine(
                "runHelper.start",
                VpnChannelErrorMapper::_mapError(passed, Code::helperStartFailed, "x"), passed),
            "V2RayChannel runHelper.start failed: code=VpnChannelErrorCode.timeout, "
            "userMessage=slow, technical=none");

  // Takes just the error and no defaults, and its line has no user message. The time-out keeps its
  // own code, while the unrecognised BAD below falls back to nativeFailure.
  EXPECT_EQ(
      VpnChannelErrorMapper::nonFatalLine("isRunningWinVPN", ErrorOf([] { throw TimeoutError(); })),
      "V2RayChannel non-fatal isRunningWinVPN error: code=VpnChannelErrorCode.timeout, "
      "technical=Native channel call timed out.");
  EXPECT_EQ(VpnChannelErrorMapper::nonFatalLine("getTrafficStats", ChannelError("BAD", "b")),
            "V2RayChannel non-fatal getTrafficStats error: code=VpnChannelErrorCode.nativeFailure, "
            "technical=PlatformException(code=BAD, details=b)");
}

// The three kinds of answer: a success returns its value, while an error and a missing
// implementation are thrown as ChannelCallError with different kinds.
TEST(ChannelCallErrorTest, AnswersBecomeValuesOrErrors) {
  using channel::MethodResponse;
  EXPECT_EQ(ChannelCallError::valueOf(MethodResponse::Success(QVariant(qlonglong(5))), "v2ray",
                                      "isRunning"),
            QVariant(qlonglong(5)));
  try {
    ChannelCallError::valueOf(MethodResponse::Error("TIMEOUT", "late", QStringLiteral("d")),
                              "v2ray", "stop");
    // Reached only if valueOf returned. Without this line the test would then pass, since the
    // checks in the handler would never run.
    ADD_FAILURE() << "no error";
  } catch (const ChannelCallError& error) {
    EXPECT_EQ(error.kind(), ChannelCallError::Kind::error);
    EXPECT_EQ(error.code(), "TIMEOUT");
    EXPECT_EQ(error.message(), "late");
    EXPECT_EQ(error.details(), QVariant(QStringLiteral("d")));
  }
  try {
    ChannelCallError::valueOf(MethodResponse::NotImplemented(), "v2ray", "tunnelState");
    ADD_FAILURE() << "no error";
  } catch (const ChannelCallError& error) {
    EXPECT_EQ(error.kind(), ChannelCallError::Kind::notImplemented);
    // what() returns a C string, so the characters are compared, not the pointers. The mapper's
    // table expects the same wording as the technical text of an unimplemented call.
    EXPECT_STREQ(error.what(), "No implementation found for method tunnelState on channel v2ray");
  }
}

}  // namespace
}  // namespace tovi::app
