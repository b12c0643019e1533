#include "tovi/os/pipe_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "errno_map.h"
#include "sddl.h"
#include "tovi/os/pipe_transfer.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;

// Clients queued while one is served; they wait for their turn instead of being turned away.
constexpr int kListenBacklog = 16;
constexpr mode_t kFolderMode = 0755;

WinError LastError() {
  return WinErrorFromErrno(errno);
}

bool FillAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  return true;
}

// The folder holds the socket file; only root may place a file there when the service runs
// as root, so nobody can put a socket of their own in its way.
WinError PrepareFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return LastError();
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return LastError();
  if (::geteuid() == 0) {
    if (::fchown(fd.Get(), 0, 0) != 0 || ::fchmod(fd.Get(), kFolderMode) != 0) {
      return LastError();
    }
  }
  return kErrorSuccess;
}

}  // namespace

struct PipeListener::State {
  std::string name;
  mode_t socketMode = 0600;
  bool secured = false;
  UniqueFd listener;
  PipeEnd connection;
};

PipeListener::PipeListener(PipeName name) : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
}

PipeListener::~PipeListener() {
  state_->connection.Reset();
  if (state_->listener.Valid()) {
    state_->listener.Reset();
    ::unlink(state_->name.c_str());
  }
}

WinError PipeListener::Secure(std::u16string_view sddl) {
  // A descriptor without an owner leaves the creator as owner: the service's own account.
  std::u16string text(sddl);
  if (!text.starts_with(u"O:")) text = u"O:SY" + text;
  linux_layer::PosixSecurity security;
  if (const WinError error = linux_layer::ParseSddl(text, security)) return error;
  // Connecting needs write access to the socket file; execute bits mean nothing on it.
  state_->socketMode = security.fileMode;
  state_->secured = true;
  return kErrorSuccess;
}

WinError PipeListener::CreateInstance(std::size_t) {
  state_->connection.Reset();
  if (state_->listener.Valid()) return kErrorSuccess;

  sockaddr_un address{};
  if (!FillAddress(state_->name, address)) return kErrorFilenameExcedRange;
  const std::filesystem::path path(state_->name);
  if (const WinError error = PrepareFolder(path.parent_path())) return error;

  // First instance only: a socket file that still answers belongs to a live server.
  {
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.Valid()) return LastError();
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS) {
      return kErrorAccessDenied;
    }
    if (errno == ECONNREFUSED) {
      // Left by a server that is gone.
      if (::unlink(state_->name.c_str()) != 0 && errno != ENOENT) return LastError();
    } else if (errno != ENOENT) {
      return LastError();
    }
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) return LastError();
  // The mode is set before anyone can connect: the socket is bound under a private umask.
  const mode_t previous = ::umask(0777 & ~state_->socketMode);
  const int bound =
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(previous);
  if (bound != 0) return WinErrorFromErrno(bindErrno);
  if (::chmod(state_->name.c_str(), state_->socketMode) != 0 ||
      ::listen(listener.Get(), kListenBacklog) != 0) {
    const WinError error = LastError();
    ::unlink(state_->name.c_str());
    return error;
  }
  state_->listener = std::move(listener);
  return kErrorSuccess;
}

WinError PipeListener::BeginConnect() {
  if (!state_->listener.Valid()) return kErrorInvalidHandle;
  const int fd = ::accept4(state_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    state_->connection.Reset(fd);
    return kErrorSuccess;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kErrorIoPending;
  // A client that gave up while queued is no failure of the listener.
  if (errno == ECONNABORTED) return kErrorIoPending;
  return LastError();
}

ConnectWait PipeListener::WaitConnect(const Event& stop, std::chrono::milliseconds timeout) {
  pollfd entries[2] = {{state_->listener.Get(), POLLIN, 0}, {stop.Native(), POLLIN, 0}};
  const nfds_t count = stop.Valid() ? 2 : 1;
  int ready = 0;
  do {
    ready = ::poll(entries, count, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return ConnectWait::kStopped;
  if (count == 2 && (entries[1].revents & POLLIN) != 0) return ConnectWait::kStopped;
  if (ready == 0) return ConnectWait::kTimedOut;
  const WinError result = BeginConnect();
  if (result == kErrorSuccess) return ConnectWait::kConnected;
  return result == kErrorIoPending ? ConnectWait::kTimedOut : ConnectWait::kFailed;
}

PipeEnd& PipeListener::Connection() {
  return state_->connection;
}

WinError PipeListener::ClientProcessId(std::uint32_t& pid) const {
  pid = 0;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(state_->connection.Native(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
      0) {
    return LastError();
  }
  if (credentials.pid <= 0) return kErrorInvalidHandle;
  pid = static_cast<std::uint32_t>(credentials.pid);
  return kErrorSuccess;
}

// Closing right after the send can cost the client its reply (it may read a reset instead),
// so the client closes first: its end hanging up ends the wait.
void PipeListener::AwaitClientDone(const Event& stop, std::chrono::milliseconds timeout) {
  char ignored = 0;
  std::size_t moved = 0;
  PipeTransferWithTimeout(state_->connection, PipeDirection::kRead, &ignored, sizeof ignored, moved,
                          timeout, &stop);
}

void PipeListener::CloseInstance() {
  state_->connection.Reset();
}

}  // namespace tovi::os
