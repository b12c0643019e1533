#include "errno_map.h"

#include <cerrno>

namespace tovi::os::linux_layer {

namespace {

struct ErrnoEntry {
  int error;
  WinError win;
};

// Where the behaviour keys on a Windows number (a transient retry, "already exists", "not
// found"), the Linux error that means the same thing must land on exactly that number.
constexpr ErrnoEntry kErrnoTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {ENOBUFS, kErrorNotEnoughMemory},
    {EIO, kErrorGenFailure},
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EINVAL, kErrorInvalidParameter},
    {ERANGE, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ECONNRESET, kErrorBrokenPipe},
    {ENOTCONN, kErrorPipeNotConnected},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {EEXIST, kErrorObjectAlreadyExists},
    {ECANCELED, kErrorOperationAborted},
    {EINTR, kErrorOperationAborted},
    {ENXIO, kErrorDeviceNotConnected},
    {ENETDOWN, kErrorDeviceNotConnected},
    {ESRCH, kErrorNotFound},
    {ENODEV, kErrorNotFound},
    {EADDRNOTAVAIL, kErrorNotFound},
    {ENETUNREACH, kErrorNotFound},
    {EAGAIN, kErrorRetry},
    {ETIMEDOUT, kErrorTimeout},
    {ECONNREFUSED, kWsaConnectionRefused},
};

}  // namespace

WinError WinErrorFromErrno(int error) {
  for (const auto& entry : kErrnoTable) {
    if (entry.error == error) return entry.win;
  }
  return kErrorGenFailure;
}

}  // namespace tovi::os::linux_layer
