/*
 * Answers each accepted connection with the one message it sent, on a thread that serves
 * connections one after another, and holds the client side of that exchange as well. The
 * constructor listens before it starts the thread; the destructor raises a flag and connects once,
 * so that a thread blocked in accept returns and can be joined.
 */
#include "socket_echo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "tovi/common/service_pipe.h"

namespace tovi::service::testing {

using os::linux_layer::UniqueFd;

// A failed step leaves listener_ invalid and no thread started, which Listening reports and the
// destructor allows for by testing joinable. Process id and counter keep paths apart between
// processes and between instances in one process.
SocketEcho::SocketEcho() {
  static std::atomic<unsigned> counter{0};
  path_ = "/tmp/tovi-echo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ::unlink(path_.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (!listener.Valid() ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 16) != 0) {
    return;
  }
  listener_ = std::move(listener);
  // Started last, as Serve reads listener_ from the new thread.
  thread_ = std::thread([this] { Serve(); });
}

SocketEcho::~SocketEcho() {
  if (thread_.joinable()) {
    // A last connection wakes the accept.
    stopping_ = true;
    // stopping_ is set before this connect, so the accept it wakes already sees the flag.
    UniqueFd wake(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::connect(wake.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    wake.Reset();
    thread_.join();
  }
  ::unlink(path_.c_str());
}

void SocketEcho::Serve() {
  std::vector<char> buffer(kPipeMessageLimit);
  for (;;) {
    UniqueFd connection(::accept(listener_.Get(), nullptr, nullptr));
    if (!connection.Valid() || stopping_) return;
    const ssize_t got = ::recv(connection.Get(), buffer.data(), buffer.size(), 0);
    if (got > 0) {
      ::send(connection.Get(), buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
    // Blocks until the client closes, so a client that stays connected holds up those queued
    // behind it.
    char ignored;
    ::recv(connection.Get(), &ignored, 1, 0);  // the client closes first, as with the service
  }
}

long SeqpacketRoundTrip(const std::string& path, const std::string& request,
                        std::vector<char>& reply) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Cuts a long path one byte short of the field, so the zeroed last byte still ends it.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return -1;
  }
  // The caller sizes reply beforehand: it is not resized here, and a longer message is cut to its
  // size.
  return ::recv(fd.Get(), reply.data(), reply.size(), 0);
}

}  // namespace tovi::service::testing
