/*
 * Accepts TCP connections on a background thread, counts them and closes them without reading or
 * writing. A socket is kept, and the thread started, only when every set-up step succeeds;
 * otherwise the object stays idle and reports that it is not listening.
 */
#include "tcp_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tovi::netns {

using os::linux_layer::UniqueFd;

namespace {

constexpr int kBacklog = 64;

}  // namespace

TcpAcceptor::TcpAcceptor(const std::string& address, int port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  const int on = 1;
  if (!listener.Valid() || ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener.Get(), kBacklog) != 0) {
    return;
  }
  // The member must be set before the thread starts, because Serve reads it at once.
  listener_ = std::move(listener);
  thread_ = std::thread([this] { Serve(); });
}

TcpAcceptor::~TcpAcceptor() {
  // A listening socket shut down for reading ends the blocked accept.
  if (listener_.Valid()) ::shutdown(listener_.Get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void TcpAcceptor::Serve() {
  for (;;) {
    const UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.Valid()) {
      // These errors concern one call or one connection, so accepting goes on; any other,
      // including the one after the destructor's shutdown, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
  }
}

}  // namespace tovi::netns
