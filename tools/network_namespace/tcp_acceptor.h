// A TCP listener that takes every connection and closes it at once: a host that answers a
// connect, like a VPN server's port does for a latency measurement.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "linux/unique_fd.h"

namespace tovi::netns {

class TcpAcceptor {
 public:
  // Listens on that IPv4 address and port, in the network namespace of the constructing thread.
  TcpAcceptor(const std::string& address, int port);
  ~TcpAcceptor();
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;

  bool Listening() const { return listener_.Valid(); }
  // Connections taken so far.
  std::size_t Accepted() const { return accepted_; }

 private:
  void Serve();

  os::linux_layer::UniqueFd listener_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace tovi::netns
