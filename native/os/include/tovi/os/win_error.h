// Windows error numbers: the one error vocabulary of the OS seam on every platform.
#pragma once

#include <cstdint>

namespace tovi::os {

using WinError = std::uint32_t;

// Success is zero, so callers can write `if (const WinError error = ...)` and enter the branch
// only on failure; no failure may ever take this value.
inline constexpr WinError kErrorSuccess = 0;
inline constexpr WinError kErrorFileNotFound = 2;
inline constexpr WinError kErrorPathNotFound = 3;
inline constexpr WinError kErrorAccessDenied = 5;
inline constexpr WinError kErrorInvalidHandle = 6;
inline constexpr WinError kErrorNotEnoughMemory = 8;
inline constexpr WinError kErrorNotReady = 21;
// WinErrorFromErrno falls back to this number for an errno that its table doesn't list, so it can
// mean more than EIO.
inline constexpr WinError kErrorGenFailure = 31;
inline constexpr WinError kErrorSharingViolation = 32;
inline constexpr WinError kErrorNotSupported = 50;
inline constexpr WinError kErrorFileExists = 80;
inline constexpr WinError kErrorInvalidParameter = 87;
inline constexpr WinError kErrorBrokenPipe = 109;
inline constexpr WinError kErrorInsufficientBuffer = 122;
inline constexpr WinError kErrorInvalidName = 123;
inline constexpr WinError kErrorDirNotEmpty = 145;
inline constexpr WinError kErrorBusy = 170;
inline constexpr WinError kErrorAlreadyExists = 183;
inline constexpr WinError kErrorFilenameExcedRange = 206;
inline constexpr WinError kErrorPipeBusy = 231;
inline constexpr WinError kErrorNoData = 232;
inline constexpr WinError kErrorPipeNotConnected = 233;
inline constexpr WinError kErrorMoreData = 234;
inline constexpr WinError kErrorWaitTimeout = 258;
inline constexpr WinError kErrorOperationAborted = 995;
// Not a failure: a name lookup's Start returns this while the request is still running, and the
// result is fetched later.
inline constexpr WinError kErrorIoPending = 997;
inline constexpr WinError kErrorServiceAlreadyRunning = 1056;
inline constexpr WinError kErrorServiceDoesNotExist = 1060;
inline constexpr WinError kErrorServiceSpecificError = 1066;
inline constexpr WinError kErrorDeviceNotConnected = 1167;
// Distinct from kErrorFileNotFound: on Linux ENOENT maps to 2 and ESRCH or ENODEV to 1168. The
// network code turns 2 into 1168 where a link or route is meant.
inline constexpr WinError kErrorNotFound = 1168;
inline constexpr WinError kErrorRetry = 1237;
inline constexpr WinError kErrorTimeout = 1460;
// EEXIST is translated to this number, not to kErrorFileExists or kErrorAlreadyExists, so code
// that tests for an existing route or address on Linux must compare with 5010.
inline constexpr WinError kErrorObjectAlreadyExists = 5010;
inline constexpr WinError kWsaConnectionRefused = 10061;
inline constexpr WinError kWsaTimedOut = 10060;
inline constexpr WinError kWsaInvalidArgument = 10022;
inline constexpr WinError kWsaSocketTypeNotSupported = 10044;
inline constexpr WinError kWsaAddressFamilyNotSupported = 10047;
inline constexpr WinError kWsaTypeNotFound = 10109;
inline constexpr WinError kWsaCancelled = 10111;
inline constexpr WinError kWsaHostNotFound = 11001;
inline constexpr WinError kWsaTryAgain = 11002;
inline constexpr WinError kWsaNoRecovery = 11003;
inline constexpr WinError kWsaNoData = 11004;

}  // namespace tovi::os
