// A bare SOCK_SEQPACKET echo on a thread: the same connect, write, read and close that a
// service pipe round trip makes, with no work behind it, as the floor a round trip is
// measured against.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "linux/unique_fd.h"

namespace tovi::service::testing {

class SocketEcho {
 public:
  // Listens at a socket path of its own in the temporary folder.
  SocketEcho();
  // Stops accepting and removes the socket.
  ~SocketEcho();
  SocketEcho(const SocketEcho&) = delete;
  SocketEcho& operator=(const SocketEcho&) = delete;

  bool Listening() const { return listener_.Valid(); }
  const std::string& Path() const { return path_; }

 private:
  void Serve();

  std::string path_;
  os::linux_layer::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Connects, sends the request, reads one message into the reply buffer and closes; the size of
// the reply, or -1 when a step failed.
long SeqpacketRoundTrip(const std::string& path, const std::string& request,
                        std::vector<char>& reply);

}  // namespace tovi::service::testing
