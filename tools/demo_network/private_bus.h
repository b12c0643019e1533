// A D-Bus daemon of the demo's own, listening on a socket file in the demo's folder (an abstract
// socket would belong to the network namespace it was made in), ended with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tovi::demo {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& socket);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& Address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

}  // namespace tovi::demo
