// The server side of the service's message pipe: one instance at a time, first instance only
// (a name held by another process is refused), local clients only.
//
// Windows: a named pipe in message mode with the given security descriptor, one instance, the
// connect done with overlapped I/O. Linux: a SOCK_SEQPACKET Unix socket at the name in a folder
// owned by root; it stays bound for the life of the listener and each instance is one accepted
// connection. A socket file left by a server that is gone is replaced; one with a live server
// behind it is refused.
//
// Linux serves every client that comes at once, on the one thread that waits: each is checked
// as soon as it is accepted (see Admit), waits for its request without holding the others up,
// and is handed out only once its request is in; so a client that sends nothing, or is refused,
// costs the others nothing. Windows keeps one instance and serves one client at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tovi/os/event.h"
#include "tovi/os/peer_process.h"
#include "tovi/os/pipe_end.h"
#include "tovi/os/win_error.h"

namespace tovi::os {

#ifdef _WIN32
using PipeName = std::wstring;
#else
using PipeName = std::string;
#endif

enum class ConnectWait {
  kConnected,
  kTimedOut,  // nobody yet; the wait may be repeated
  kStopped,   // the stop event fired or the wait failed; the connect was cancelled
  kFailed,    // the connect itself failed
};

// What the admission check found of the process that connected.
enum class PeerVerdict {
  kRefused,
  // Let in without an answer (the check could not tell): the request is checked after it is
  // read.
  kUnsure,
  // Runs the trusted program.
  kTrusted,
};

// Which clients are served, checked as soon as they connect (Linux; see Admit).
struct PipeAdmission {
  // The process that connected; what the check finds of it may be kept in it (see
  // PeerProcess::RunsProgram).
  std::function<PeerVerdict(PeerProcess& client)> check;
  // Linux, optional: the process of an earlier check, held since, handed back for a client that
  // connected with its id (none when there is none of that id). While that process lives it is
  // the client: it held the id already when the client connected, as its own connection was
  // taken from the queue first (the queue is first come, first served) and a living process's
  // id is no one else's. The check then finds that held process alive or ended; should it have
  // ended, the client is checked anew through a pidfd of its own.
  std::function<PeerProcess(std::uint32_t pid)> held;
  // Sent at once to a refused client, one message; its request is never waited for.
  std::string refusal;
  // An admitted client that has sent nothing by then is dropped.
  std::chrono::milliseconds requestWait{0};
};

class PipeListener {
 public:
  explicit PipeListener(PipeName name);
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // Converts the instances' security descriptor (SDDL revision 1) once.
  WinError Secure(std::u16string_view sddl);
  // Duplex, message type and read mode, at most one instance, `bufferSize` each way (and the
  // largest request ReadRequest takes); an instance kept from the last client is used again.
  WinError CreateInstance(std::size_t bufferSize);
  // 0: a client is connected; kErrorIoPending: WaitConnect tells when; any other: no client.
  WinError BeginConnect();
  ConnectWait WaitConnect(const Event& stop, std::chrono::milliseconds timeout);
  // Linux: from the next BeginConnect on, each client is checked when it is accepted and is
  // handed out by BeginConnect or WaitConnect only once its request has come. Windows: not
  // used; there the client is checked after its request has been read, as a named pipe keeps
  // no reply past a disconnect and a refused client's request must be read first.
  void Admit(PipeAdmission admission);
  // The connected instance, for the reply (PipeTransferWithTimeout); the request comes through
  // ReadRequest, as Linux may have taken it in already.
  PipeEnd& Connection();
  // The connected client's request, read whole into the listener's own buffer (`bufferSize` of
  // CreateInstance, kept for every client and never cleared) and valid until the instance is
  // closed; errors as PipeTransferWithTimeout reports them (kErrorMoreData for one that does
  // not fit, whose rest is dropped). Linux has mostly taken it in already, in one read with its
  // sender, as it handed the client out; otherwise it is waited for at most `timeout` or until
  // the stop event.
  WinError ReadRequest(std::string_view& request, std::chrono::milliseconds timeout,
                       const Event& stop);
  // The process that connected (Windows: its id as read when it connected).
  WinError ClientProcessId(std::uint32_t& pid) const;
  // The process that sent the request now waiting on the connection. Linux: the message's
  // sender credentials, which must name the connected process, held since it was accepted
  // (so neither a process that took over its socket nor one that took over its id passes);
  // kErrorAccessDenied otherwise. Windows: the connected process (a named pipe tells no sender
  // per message), identified and opened for a limited query and a wait as soon as it
  // connected, before anything was read. Handed out once per connection.
  WinError OpenRequestSender(PeerProcess& out) const;
  // Linux: the admission check found the connected process trusted after its request had
  // come, and the request names that process as its sender: the check of the request would
  // look at the same process at the same state, so it need not run again. Windows: false.
  bool RequestSenderVerified() const;
  // Lets the instance go only once the client has taken what was written, at most `timeout`
  // or until the stop event: on Windows, disconnecting discards what the client has not yet
  // read; on Linux, a client whose read races the close can be told the pipe has ended ahead
  // of the reply. Windows waits here. Linux does not wait: a connection whose reply is still
  // unread is kept aside and closed once the reply is taken, the client hangs up or the time is
  // up, looked at after the next reply and while the loop waits for a client (not between the
  // next client's accept and its reply). Linux also takes in what the client sent after its
  // request (closing with it unread would make the client read a reset).
  void AwaitClientDone(const Event& stop, std::chrono::milliseconds timeout);
  // Disconnects the client; a pending connect is cancelled first. Windows keeps the instance
  // for the next CreateInstance, so that the name is never free between two clients (it is
  // closed only when it could not be disconnected); Linux keeps its socket bound anyway.
  void CloseInstance();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovi::os
