#include "tovi/os/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "errno_map.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/pipe_end.h"
#include "tovi/os/pipe_transfer.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

constexpr uid_t kRootUid = 0;

// A socket file with nobody listening is a pipe name without an instance; a full backlog is a
// busy pipe.
WinError OpenError(int error) {
  if (error == ECONNREFUSED || error == ENOENT) return kErrorFileNotFound;
  if (error == EAGAIN) return kErrorPipeBusy;
  return WinErrorFromErrno(error);
}

class SocketConnection final : public PipeConnection {
 public:
  explicit SocketConnection(PipeEnd end) : end_(std::move(end)) {}

  WinError SetMessageReadMode() override { return kErrorSuccess; }

  WinError Write(std::string_view message, std::chrono::milliseconds timeout) override {
    std::size_t written = 0;
    return PipeTransferWithTimeout(end_, PipeDirection::kWrite, const_cast<char*>(message.data()),
                                   message.size(), written, timeout, nullptr);
  }

  WinError Read(std::span<char> buffer, std::size_t& bytesRead,
                std::chrono::milliseconds timeout) override {
    return PipeTransferWithTimeout(end_, PipeDirection::kRead, buffer.data(), buffer.size(),
                                   bytesRead, timeout, nullptr);
  }

  // The credentials are those of the process that made the listening socket. Its program is
  // compared as a file (device and inode), so that a bind mount or a link over the path text
  // does not pass; the pidfd keeps a reused process id from passing for it.
  WinError CheckServerProgram(const std::filesystem::path& program) override {
    ucred server{};
    socklen_t size = sizeof server;
    if (::getsockopt(end_.Native(), SOL_SOCKET, SO_PEERCRED, &server, &size) != 0) {
      return WinErrorFromErrno(errno);
    }
    if (server.uid != kRootUid && server.uid != ::geteuid()) return kErrorAccessDenied;
    PeerProcess process;
    if (const WinError error = process.Open(static_cast<std::uint32_t>(server.pid),
                                            PeerProcess::Access::kQueryLimited)) {
      return error;
    }
    struct stat running {};
    const std::string exe = "/proc/" + std::to_string(server.pid) + "/exe";
    if (::stat(exe.c_str(), &running) != 0) {
      // Another account's program is hidden from an unprivileged process: root's account is
      // what only the service has.
      if (errno == EACCES && server.uid == kRootUid && !process.HasEnded()) return kErrorSuccess;
      return WinErrorFromErrno(errno);
    }
    if (process.HasEnded()) return kErrorAccessDenied;
    struct stat expected {};
    if (::stat(program.c_str(), &expected) != 0) return kErrorAccessDenied;
    const bool same = running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
    return same ? kErrorSuccess : kErrorAccessDenied;
  }

 private:
  PipeEnd end_;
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
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return OpenError(errno);
    }
    out = std::make_unique<SocketConnection>(PipeEnd(fd.Release()));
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
