/*
 * Runs one overlapped read or write on a pipe and blocks until it ends, the timeout passes or the
 * optional cancel event fires. The event and overlapped record live on this call's stack, so once
 * a transfer is pending no path returns before the system has finished with them and with the
 * caller's buffer.
 */
#include "tovi/os/pipe_transfer.h"

#include <windows.h>

#include "handles.h"
#include "tovi/os/win32_calls.h"

namespace tovi::os {

WinError PipeTransferWithTimeout(PipeEnd& pipe, PipeDirection direction, char* buffer,
                                 std::size_t length, std::size_t& transferred,
                                 std::chrono::milliseconds timeout, const Event* cancel) {
  transferred = 0;
  windows_layer::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return ::GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  const HANDLE handle = pipe.Native();
  const auto size = static_cast<DWORD>(length);
  DWORD done = 0;
  const BOOL started =
      direction == PipeDirection::kRead
          ? ActiveWin32Calls().readFile(handle, buffer, size, nullptr, &overlapped)
          : ActiveWin32Calls().writeFile(handle, buffer, size, nullptr, &overlapped);
  // The call was given no count pointer, so even an immediate finish has its byte count read from
  // the overlapped record.
  if (started) {
    ::GetOverlappedResult(handle, &overlapped, &done, FALSE);
    transferred = done;
    return kErrorSuccess;
  }
  const DWORD startError = ::GetLastError();
  if (startError != ERROR_IO_PENDING) return startError;

  HANDLE waits[2] = {event.Get(), nullptr};
  DWORD count = 1;
  if (cancel != nullptr && cancel->Valid()) {
    waits[1] = cancel->Native();
    count = 2;
  }
  const DWORD waited =
      ::WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(timeout.count()));
  // The wait reports the lowest signaled index, so a transfer that ends together with a cancel
  // counts as finished.
  if (waited == WAIT_OBJECT_0) {
    // A failed transfer can still have moved bytes, as when a message is longer than the read
    // buffer, so the count goes out with the error.
    if (!::GetOverlappedResult(handle, &overlapped, &done, FALSE)) {
      transferred = done;
      return ::GetLastError();
    }
    transferred = done;
    return kErrorSuccess;
  }
  // The operation must be over before the buffer and the overlapped record go away.
  ::CancelIoEx(handle, &overlapped);
  ::GetOverlappedResult(handle, &overlapped, &done, TRUE);
  return waited == WAIT_TIMEOUT ? kErrorTimeout : kErrorOperationAborted;
}

}  // namespace tovi::os
