/*
 * Opens one rtnetlink socket and runs request/reply exchanges over it. The constructor cannot
 * return an error, so it stores one and Transact hands it back. Each Transact takes the next
 * sequence number, sends, then feeds received batches to the caller's handler until libmnl reports
 * the end.
 */
#include "rtnl_socket.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "errno_map.h"

namespace tovi::os::linux_layer {

RtnlSocket::RtnlSocket() {
  socket_.reset(mnl_socket_open(NETLINK_ROUTE));
  if (!socket_ || mnl_socket_bind(socket_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    // Converted before reset(), because closing the socket may change errno.
    openError_ = WinErrorFromErrno(errno);
    socket_.reset();
    return;
  }
  portId_ = mnl_socket_get_portid(socket_.get());
  sequence_ = static_cast<unsigned>(::time(nullptr));
}

WinError RtnlSocket::Transact(nlmsghdr* request,
                              const std::function<void(const nlmsghdr*)>& onMessage) {
  if (!socket_) return openError_;
  request->nlmsg_seq = ++sequence_;
  // A dump ends with its own done message; everything else is acknowledged.
  request->nlmsg_flags |= NLM_F_REQUEST;
  // NLM_F_DUMP is two bits, so both are compared; a request with just one of them is no dump and
  // needs the ack to end the loop below.
  if ((request->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) request->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(socket_.get(), request, request->nlmsg_len) < 0) {
    return WinErrorFromErrno(errno);
  }
  std::vector<char> buffer(kBufferSize);
  const auto callback = [](const nlmsghdr* message, void* data) -> int {
    const auto* handler = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
    if (*handler) (*handler)(message);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
    if (received < 0) return WinErrorFromErrno(errno);
    const int result =
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), request->nlmsg_seq, portId_,
                   callback, const_cast<std::function<void(const nlmsghdr*)>*>(&onMessage));
    if (result == MNL_CB_ERROR) return WinErrorFromErrno(errno);
    if (result == MNL_CB_STOP) return kErrorSuccess;
  }
}

}  // namespace tovi::os::linux_layer
