#include "tovi/os/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "errno_map.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;
using Clock = std::chrono::steady_clock;

// Room for one whole message of the service's size limit in the socket's send queue (the kernel
// refuses a datagram larger than the send buffer).
constexpr int kSendBufferBytes = 512 * 1024;

// A socket file with nobody listening is a pipe name without an instance; a full backlog is a
// busy pipe.
WinError OpenError(int error) {
  if (error == ECONNREFUSED || error == ENOENT) return kErrorFileNotFound;
  if (error == EAGAIN) return kErrorPipeBusy;
  return WinErrorFromErrno(error);
}

// Waits for the events until the deadline; kErrorTimeout when it passes first.
WinError WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kErrorTimeout;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return kErrorSuccess;
    if (ready == 0) return kErrorTimeout;
    if (errno != EINTR) return WinErrorFromErrno(errno);
  }
}

class SocketConnection final : public PipeConnection {
 public:
  explicit SocketConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  WinError SetMessageReadMode() override { return kErrorSuccess; }

  WinError Write(std::string_view message, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const ssize_t sent =
          ::send(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return kErrorSuccess;  // a datagram goes whole or not at all
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno == ECONNRESET ? kErrorBrokenPipe : WinErrorFromErrno(errno);
      if (const WinError waited = WaitFor(fd_.Get(), POLLOUT, deadline)) return waited;
    }
  }

  WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                std::chrono::milliseconds timeout) override {
    bytesRead = 0;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // MSG_TRUNC makes the call report the message's full length.
      const ssize_t got = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (got > 0) {
        const auto length = static_cast<std::size_t>(got);
        if (length > buffer.size()) {
          bytesRead = buffer.size();
          return kErrorMoreData;
        }
        bytesRead = length;
        return kErrorSuccess;
      }
      if (got == 0) return kErrorBrokenPipe;  // the other end closed without a message
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno == ECONNRESET ? kErrorBrokenPipe : WinErrorFromErrno(errno);
      if (const WinError waited = WaitFor(fd_.Get(), POLLIN, deadline)) return waited;
    }
  }

 private:
  UniqueFd fd_;
};

class LinuxPipeClient final : public PipeClient {
 public:
  WinError Open(const std::filesystem::path& name, std::unique_ptr<PipeConnection>& out) override {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = name.native();
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return kErrorInvalidName;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return WinErrorFromErrno(errno);
    const int sendBuffer = kSendBufferBytes;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
      return WinErrorFromErrno(errno);
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return OpenError(errno);
    }
    out = std::make_unique<SocketConnection>(std::move(fd));
    return kErrorSuccess;
  }

  // A busy socket cannot be waited on; waiting out the time-out gives the server that long.
  WinError WaitForInstance(const std::filesystem::path&,
                           std::chrono::milliseconds timeout) override {
    ::poll(nullptr, 0, static_cast<int>(timeout.count()));
    return kErrorSuccess;
  }
};

}  // namespace

PipeClient& SystemPipeClient() {
  static LinuxPipeClient client;
  return client;
}

}  // namespace tovi::os
