#include "tovi/os/pipe_transfer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "errno_map.h"

namespace tovi::os {

namespace {

using Steady = std::chrono::steady_clock;

// Room for the kernel's own bookkeeping beside the message in the send buffer.
constexpr std::size_t kSendBufferSlack = 4096;

// One non-blocking attempt. Returns true when the operation finished (with `error` set), false
// when it would block.
bool TryOnce(int fd, PipeDirection direction, char* buffer, std::size_t length,
             std::size_t& transferred, WinError& error) {
  bool raised = false;
  for (;;) {
    ssize_t result = 0;
    if (direction == PipeDirection::kRead) {
      // MSG_TRUNC reports the whole message's size, so an oversized one is recognised.
      result = ::recv(fd, buffer, length, MSG_DONTWAIT | MSG_TRUNC);
    } else {
      result = ::send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EMSGSIZE && direction == PipeDirection::kWrite && !raised) {
        // A whole message must fit the socket's send buffer; the default one is smaller than
        // the largest message of the protocol.
        raised = true;
        const int wanted = static_cast<int>(length + kSendBufferSlack);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
        continue;
      }
      error = linux_layer::WinErrorFromErrno(errno);
      return true;
    }
    const auto count = static_cast<std::size_t>(result);
    if (direction == PipeDirection::kRead) {
      if (count > length) {
        transferred = length;
        error = kErrorMoreData;
        return true;
      }
      // A sequenced-packet socket reads 0 at the end of the stream; the protocol never sends
      // an empty message, so this is the other end having closed.
      if (count == 0 && length > 0) {
        transferred = 0;
        error = kErrorBrokenPipe;
        return true;
      }
    }
    transferred = count;
    error = kErrorSuccess;
    return true;
  }
}

}  // namespace

WinError PipeTransferWithTimeout(PipeEnd& pipe, PipeDirection direction, char* buffer,
                                 std::size_t length, std::size_t& transferred,
                                 std::chrono::milliseconds timeout, const Event* cancel) {
  transferred = 0;
  if (!pipe.Valid()) return kErrorInvalidHandle;
  const Steady::time_point deadline = Steady::now() + timeout;
  const short ready = direction == PipeDirection::kRead ? POLLIN : POLLOUT;
  for (;;) {
    WinError error = kErrorSuccess;
    if (TryOnce(pipe.Native(), direction, buffer, length, transferred, error)) return error;

    pollfd entries[2] = {{pipe.Native(), ready, 0}, {kNoNativeEvent, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel != nullptr && cancel->Valid()) {
      entries[1].fd = cancel->Native();
      count = 2;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return kErrorTimeout;
    const int result = ::poll(entries, count, static_cast<int>(left));
    if (result < 0) {
      if (errno == EINTR) continue;
      return kErrorOperationAborted;
    }
    if (result == 0) return kErrorTimeout;
    if (count == 2 && (entries[1].revents & POLLIN) != 0) return kErrorOperationAborted;
    // Readable, writable, or hung up: the next attempt tells which.
  }
}

}  // namespace tovi::os
