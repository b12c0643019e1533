#include "tovi/os/pipe_listener.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "errno_map.h"
#include "sddl.h"
#include "tovi/os/pipe_transfer.h"
#include "unique_fd.h"

namespace tovi::os {

namespace {

using linux_layer::UniqueFd;
using linux_layer::WinErrorFromErrno;
using Steady = std::chrono::steady_clock;

// Clients queued while one is served; they wait for their turn instead of being turned away.
constexpr int kListenBacklog = 16;
constexpr mode_t kFolderMode = 0755;
// Admitted clients waiting for their request at the same time; past that the one that has
// waited longest is dropped, so nobody holds more than this many places.
constexpr std::size_t kWaitingLimit = 16;
// Refused clients kept open until their request has come and their answer has been taken (see
// Taken); past that the oldest is closed.
constexpr std::size_t kRefusedLimit = 64;
// Clients taken from the queue at one turn, so that a request that has come does not wait
// behind a flood of new connections.
constexpr int kAcceptsPerTurn = 32;
// Served clients whose reply is still unread, kept until they take it; past that the oldest is
// closed.
constexpr std::size_t kClosingLimit = 16;
// How often those are looked at while nothing else wakes the loop: a client that has taken its
// reply but keeps its end open wakes nobody.
constexpr std::chrono::milliseconds kClosingCheck{50};
// A pidfd of the connected process (Linux 6.5; Debian 12's headers predate it).
constexpr int kSoPeerPidfd = 77;

WinError LastError() {
  return WinErrorFromErrno(errno);
}

// Takes in and drops every message that has come; true when there was one.
bool DrainMessages(int fd) {
  bool any = false;
  char ignored = 0;
  while (::recv(fd, &ignored, sizeof ignored, MSG_DONTWAIT | MSG_TRUNC) > 0) any = true;
  return any;
}

// Takes in and drops every message that has come; true when the client has hung up (and so has
// taken all it ever will).
bool DrainToEnd(int fd) {
  char ignored = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, &ignored, sizeof ignored, MSG_DONTWAIT | MSG_TRUNC);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

// Whether the client has taken every message sent to it. Closing before that can cost it the
// message: a reader that finds its queue empty and then sees the end of the stream reports the
// end, although a message that came between the two is waiting. A client that hung up has taken
// nothing more, so it counts as done too (its queue goes with it).
bool Taken(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
}

// Takes in the first message waiting on the socket, whole, and its sender (0 when none is
// known): one read for both. Returns what recv would: the whole message's size, also when it
// is larger than `capacity` (so an oversized one is recognised), 0 once the client has hung
// up, or -1 with errno. Descriptors a client attached are closed, not kept.
ssize_t TakeMessage(int fd, char* buffer, std::size_t capacity, std::uint32_t& sender) {
  sender = 0;
  iovec part{buffer, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
       entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET) continue;
    if (entry->cmsg_type == SCM_CREDENTIALS && entry->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(entry), sizeof credentials);
      if (credentials.pid > 0) sender = static_cast<std::uint32_t>(credentials.pid);
    } else if (entry->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(entry) + i * sizeof(int), sizeof passed);
        ::close(passed);
      }
    }
  }
  return got;
}

// A message taken in as a read of the request: as PipeTransferWithTimeout reports it.
WinError RequestReadError(ssize_t got, std::size_t capacity, std::size_t& length) {
  length = std::min(static_cast<std::size_t>(got), capacity);
  if (static_cast<std::size_t>(got) > capacity) return kErrorMoreData;
  // The protocol never sends an empty message: this is the client having hung up.
  if (got == 0 && capacity > 0) return kErrorBrokenPipe;
  return kErrorSuccess;
}

// The id of the connected process; false when none is known.
bool PeerId(int fd, std::uint32_t& pid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return false;
  }
  pid = static_cast<std::uint32_t>(credentials.pid);
  return true;
}

// A pidfd of the connected process `pid`. Before Linux 6.5 it is opened by the id, and a client
// that ended before it was accepted may leave its id to another process.
bool OpenPeer(int fd, std::uint32_t pid, PeerProcess& out) {
  int handle = -1;
  socklen_t size = sizeof handle;
  if (::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &handle, &size) != 0) {
    if (errno != ENOPROTOOPT) return false;
    handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  }
  if (handle < 0) return false;
  out = PeerProcess(handle, pid);
  return true;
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
  struct Waiting {
    PipeEnd end;
    // Its pidfd.
    PeerProcess process;
    std::uint32_t pid = 0;
    Steady::time_point deadline;
    // Its request came with it and was taken in (into `request`, as `taken` bytes, from
    // `sender`): it is handed out at once.
    bool requestIn = false;
    ssize_t taken = 0;
    std::uint32_t sender = 0;
    // The admission check found it trusted after its request came, and that request names it
    // as its sender.
    bool verified = false;
  };
  struct Closing {
    PipeEnd end;
    Steady::time_point deadline;
  };
  struct Refused {
    PipeEnd end;
    Steady::time_point deadline;
    bool requested = false;
  };

  std::string name;
  mode_t socketMode = 0600;
  // Where each request is read, kept for every connection and never cleared: clearing the
  // largest message each time cost more than the rest of a small request's handling.
  std::unique_ptr<char[]> request;
  std::size_t requestCapacity = 0;
  bool secured = false;
  UniqueFd listener;
  PipeAdmission admission;
  // Admitted and refused clients, oldest first.
  std::deque<Waiting> waiting;
  std::deque<Refused> refused;
  std::deque<Closing> closing;
  // The client handed out, the process that connected it and the sender of its request.
  PipeEnd connection;
  PeerProcess connectionProcess;
  std::uint32_t connectionPid = 0;
  std::uint32_t senderPid = 0;
  bool connectionVerified = false;
  // The request of the client handed out, taken in with its sender as it was handed out (what
  // TakeMessage returned); none when that read found nothing yet.
  std::optional<ssize_t> requestTaken;
  // What each turn waits on, kept so that a turn makes no allocation.
  std::vector<pollfd> entries;

  // True when the client was admitted with its request already in.
  bool Take(int fd);
  void SettleClosing(Steady::time_point now);
  WinError AcceptQueued();
  void HandOut(std::deque<Waiting>::iterator client);
  ConnectWait Turn(const Event* stop, Steady::time_point until);
};

// Checks a client just accepted: a refused one gets its answer now and is closed once its
// request (if any) has come and the answer has been taken; an admitted one waits for its
// request.
bool PipeListener::State::Take(int fd) {
  PipeEnd end(fd);
  const Steady::time_point deadline = Steady::now() + admission.requestWait;
  std::uint32_t pid = 0;
  bool admitted = PeerId(fd, pid);
  // The process is held from the accept on: the one held of its id (see PipeAdmission::held),
  // which spares making a pidfd for every call of the host, or one of its own.
  PeerProcess process;
  if (admitted && admission.held) process = admission.held(pid);
  const bool held = process.Valid();
  if (admitted && !held) admitted = OpenPeer(fd, pid, process);
  // A client sends its request right after it connects, so it has mostly come by now: it is
  // taken in with its sender, and the check below looks at that sender after it sent it, as the
  // check of the request would. The one buffer is free for it: a client whose request came is
  // handed out before anyone else is read (see AcceptQueued).
  std::uint32_t sender = 0;
  const ssize_t taken =
      admitted ? TakeMessage(fd, request.get(), requestCapacity, sender) : ssize_t{-1};
  PeerVerdict verdict = PeerVerdict::kUnsure;
  if (admitted && admission.check) {
    verdict = admission.check(process);
    // The held process ended: its id may be this client's now.
    if (verdict == PeerVerdict::kRefused && held && process.HasEnded()) {
      process.Close();
      verdict = OpenPeer(fd, pid, process) ? admission.check(process) : PeerVerdict::kRefused;
    }
    admitted = verdict != PeerVerdict::kRefused;
  }
  // A hang-up is no request: the client waits, and the wait hands it out at once.
  const bool requestIn = taken > 0;
  if (admitted) {
    const bool verified = verdict == PeerVerdict::kTrusted && sender == pid;
    waiting.push_back(
        {std::move(end), std::move(process), pid, deadline, requestIn, taken, sender, verified});
    if (waiting.size() > kWaitingLimit) waiting.pop_front();
    return requestIn;
  }
  ::send(fd, admission.refusal.data(), admission.refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const bool requested = DrainMessages(fd) || requestIn;
  if (requested && Taken(fd)) return false;
  refused.push_back({std::move(end), deadline, requested});
  if (refused.size() > kRefusedLimit) {
    DrainMessages(refused.front().end.Native());
    refused.pop_front();
  }
  return false;
}

WinError PipeListener::State::AcceptQueued() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // One whose request is in is served first; the rest wait in the queue meanwhile.
      if (Take(fd)) break;
      continue;
    }
    // A client that gave up while queued is no failure of the listener.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
    return LastError();
  }
  return kErrorSuccess;
}

void PipeListener::State::HandOut(std::deque<Waiting>::iterator client) {
  connection = std::move(client->end);
  connectionProcess = std::move(client->process);
  connectionPid = client->pid;
  connectionVerified = client->verified;
  if (client->requestIn) {
    requestTaken = client->taken;
    senderPid = client->sender;
  } else {
    // Its request (or hang-up) has come since; read now, before anyone else's.
    const ssize_t taken =
        TakeMessage(connection.Native(), request.get(), requestCapacity, senderPid);
    if (taken >= 0) requestTaken = taken;
  }
  waiting.erase(client);
}

// Accepts what is queued, settles refused clients, and hands out the client whose request
// came first; waits until `until` for something to happen.
ConnectWait PipeListener::State::Turn(const Event* stop, Steady::time_point until) {
  for (;;) {
    entries.clear();
    entries.push_back({listener.Get(), POLLIN, 0});
    const bool stoppable = stop != nullptr && stop->Valid();
    if (stoppable) entries.push_back({stop->Native(), POLLIN, 0});
    const std::size_t firstWaiting = entries.size();
    Steady::time_point wake = until;
    for (const Waiting& client : waiting) {
      entries.push_back({client.end.Native(), POLLIN, 0});
      wake = std::min(wake, client.deadline);
    }
    const std::size_t firstRefused = entries.size();
    for (const Refused& client : refused) {
      entries.push_back({client.end.Native(), POLLIN, 0});
      wake = std::min(wake, client.deadline);
    }
    // Served clients are not waited on: each one's hang-up would wake the loop once more between
    // two requests. They are looked at after each reply, on every turn that hands nobody out
    // and every kClosingCheck.
    for (const Closing& client : closing) {
      wake = std::min({wake, client.deadline, Steady::now() + kClosingCheck});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now()).count();
    const int ready =
        ::poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ConnectWait::kStopped;
    }
    if (stoppable && (entries[1].revents & POLLIN) != 0) return ConnectWait::kStopped;

    const Steady::time_point now = Steady::now();
    // A refused client is done once its request has come and its answer has been taken, when
    // it hangs up, or when its time is up.
    std::size_t index = firstRefused;
    for (auto client = refused.begin(); client != refused.end(); ++index) {
      const int fd = client->end.Native();
      if ((entries[index].revents & POLLIN) != 0 && DrainMessages(fd)) client->requested = true;
      const bool done = (entries[index].revents & (POLLHUP | POLLERR)) != 0 ||
                        (client->requested && Taken(fd)) || now >= client->deadline;
      if (done) DrainMessages(fd);
      client = done ? refused.erase(client) : std::next(client);
    }
    // The oldest admitted client whose request (or hang-up) is in goes first.
    index = firstWaiting;
    for (auto client = waiting.begin(); client != waiting.end(); ++index) {
      if (entries[index].revents != 0) {
        HandOut(client);
        return ConnectWait::kConnected;
      }
      client = now >= client->deadline ? waiting.erase(client) : std::next(client);
    }
    if ((entries[0].revents & POLLIN) != 0) {
      if (AcceptQueued() != kErrorSuccess) return ConnectWait::kFailed;
      // A client whose request came with it goes at once, without another wait.
      if (!waiting.empty() && waiting.back().requestIn) {
        HandOut(std::prev(waiting.end()));
        return ConnectWait::kConnected;
      }
    }
    // Served clients are settled only on a turn that hands nobody out: one that does settles
    // them after its reply (see AwaitClientDone), off the way of the next client's.
    SettleClosing(now);
    if (now >= until) return ConnectWait::kTimedOut;
  }
}

// A served client is let go once it has taken its reply (a client that hung up has taken all
// there is), or when its time is up; what it sent meanwhile is taken in first.
void PipeListener::State::SettleClosing(Steady::time_point now) {
  for (auto client = closing.begin(); client != closing.end();) {
    // Mostly the client has read its reply and hung up already: the drain then tells.
    const int fd = client->end.Native();
    const bool done = DrainToEnd(fd) || Taken(fd) || now >= client->deadline;
    client = done ? closing.erase(client) : std::next(client);
  }
}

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

WinError PipeListener::CreateInstance(std::size_t bufferSize) {
  if (state_->requestCapacity != bufferSize) {
    state_->request = std::make_unique_for_overwrite<char[]>(bufferSize);
    state_->requestCapacity = bufferSize;
  }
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
  // Every message then carries its sender's credentials, also one sent before the accept.
  const int on = 1;
  if (::setsockopt(listener.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return LastError();
  }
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

// Every client is taken in by WaitConnect, whose first look finds one that is there already.
WinError PipeListener::BeginConnect() {
  return state_->listener.Valid() ? kErrorIoPending : kErrorInvalidHandle;
}

ConnectWait PipeListener::WaitConnect(const Event& stop, std::chrono::milliseconds timeout) {
  return state_->Turn(&stop, Steady::now() + timeout);
}

void PipeListener::Admit(PipeAdmission admission) {
  state_->admission = std::move(admission);
}

PipeEnd& PipeListener::Connection() {
  return state_->connection;
}

WinError PipeListener::ReadRequest(std::string_view& request, std::chrono::milliseconds timeout,
                                   const Event& stop) {
  request = {};
  State& state = *state_;
  std::size_t length = 0;
  WinError error = kErrorSuccess;
  if (state.requestTaken) {
    error = RequestReadError(*state.requestTaken, state.requestCapacity, length);
    state.requestTaken.reset();
  } else {
    // Nothing had come when it was handed out: no sender is known for what comes now.
    error = PipeTransferWithTimeout(state.connection, PipeDirection::kRead, state.request.get(),
                                    state.requestCapacity, length, timeout, &stop);
  }
  if (error == kErrorSuccess) request = std::string_view(state.request.get(), length);
  return error;
}

WinError PipeListener::ClientProcessId(std::uint32_t& pid) const {
  pid = state_->connectionPid;
  return pid != 0 ? kErrorSuccess : kErrorInvalidHandle;
}

bool PipeListener::RequestSenderVerified() const {
  return state_->connectionVerified && state_->senderPid != 0 &&
         state_->senderPid == state_->connectionPid;
}

// The connected process stays alive while it is checked (the check looks at its pidfd last),
// so no other process can have had its id when the request was sent: a sender of the same id
// is that process.
WinError PipeListener::OpenRequestSender(PeerProcess& out) const {
  if (!state_->connectionProcess.Valid()) return kErrorInvalidHandle;
  if (state_->senderPid == 0 || state_->senderPid != state_->connectionPid) {
    return kErrorAccessDenied;
  }
  out = std::move(state_->connectionProcess);
  return kErrorSuccess;
}

// The loop goes on to the next client at once: the connection is kept aside until the client
// has taken its reply (see Turn). Just written, the reply is hardly ever taken yet, so it is not
// looked at here; those served before it are, now that the reply has gone.
void PipeListener::AwaitClientDone(const Event&, std::chrono::milliseconds timeout) {
  if (!state_->connection.Valid()) return;
  const Steady::time_point now = Steady::now();
  state_->SettleClosing(now);
  state_->closing.push_back({std::move(state_->connection), now + timeout});
  if (state_->closing.size() > kClosingLimit) {
    DrainMessages(state_->closing.front().end.Native());
    state_->closing.pop_front();
  }
}

void PipeListener::CloseInstance() {
  // A connection not put aside (its read or its reply failed) settles those served before it.
  if (state_->connection.Valid()) state_->SettleClosing(Steady::now());
  state_->connection.Reset();
  state_->connectionProcess.Close();
  state_->connectionPid = 0;
  state_->senderPid = 0;
  state_->connectionVerified = false;
  state_->requestTaken.reset();
}

}  // namespace tovi::os
