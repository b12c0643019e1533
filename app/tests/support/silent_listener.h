// A loopback TCP listener whose accept queue is full: the kernel drops every further SYN, so a
// connect to it neither succeeds nor fails until the client's own retries run out (a host that
// does not answer). Draining the queue lets the client's next SYN retry through.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tovi::app::testing {

class SilentListener {
 public:
  SilentListener() {
    // Non-blocking, so that Drain never waits.
    listener_ = Socket(SOCK_NONBLOCK);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener: no socket");
    }
    port_ = ntohs(address.sin_port);
    // An accept queue of length 0 holds one connection: this one fills it.
    filler_ = Socket(0);
    const sockaddr_in target = Loopback(port_);
    if (connect(filler_, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
      throw std::runtime_error("silent listener: the filler did not connect");
    }
  }
  ~SilentListener() {
    for (int descriptor : {filler_, accepted_, listener_}) {
      if (descriptor >= 0) close(descriptor);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }

  // Takes the connections waiting, without blocking: the queue has room again. Gives how many.
  int Drain() {
    int taken = 0;
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection < 0) return taken;
      if (accepted_ >= 0) close(accepted_);
      accepted_ = connection;
      ++taken;
    }
  }

 private:
  static int Socket(int flags) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (descriptor < 0) throw std::runtime_error("silent listener: no socket");
    return descriptor;
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  int listener_ = -1;
  int filler_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

}  // namespace tovi::app::testing
