// One rtnetlink socket in the calling thread's network namespace, and the request/reply loop.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "tovi/os/win_error.h"

namespace tovi::os::linux_layer {

class RtnlSocket {
 public:
  // Enough for one dump batch of the kernel.
  static constexpr std::size_t kBufferSize = 32768;

  RtnlSocket();
  // The socket's error; kErrorSuccess when it could be opened.
  WinError OpenError() const { return openError_; }

  // Sends the request (header filled by the caller, sequence and flags completed here) and hands
  // every reply message to `onMessage` until the dump ends or the kernel acknowledges.
  WinError Transact(nlmsghdr* request,
                    const std::function<void(const nlmsghdr*)>& onMessage = nullptr);

 private:
  struct Closer {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
  };
  std::unique_ptr<mnl_socket, Closer> socket_;
  unsigned portId_ = 0;
  unsigned sequence_ = 0;
  WinError openError_ = kErrorSuccess;
};

// A request about one link, written at the start of `buffer` (MNL_SOCKET_BUFFER_SIZE bytes):
// the header and the zeroed interface message (family AF_UNSPEC); attributes may follow.
struct LinkRequest {
  nlmsghdr* header;
  ifinfomsg* link;
};

inline LinkRequest PutLinkRequest(char* buffer, std::uint16_t type, std::uint32_t index) {
  nlmsghdr* header = mnl_nlmsg_put_header(buffer);
  header->nlmsg_type = type;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_index = static_cast<int>(index);
  return {header, link};
}

// The attributes after a message's fixed header of `headerSize` bytes.
template <typename Visit>
void ForEachAttribute(const nlmsghdr* message, std::size_t headerSize, Visit visit) {
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  for (auto* attribute =
           static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, headerSize));
       mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    visit(attribute);
  }
}

template <typename Visit>
void ForEachNested(const nlattr* nest, Visit visit) {
  const auto* tail = reinterpret_cast<const char*>(nest) + mnl_attr_get_len(nest);
  for (auto* attribute = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
       mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    visit(attribute);
  }
}

}  // namespace tovi::os::linux_layer
