// The server side of the service's message pipe: one instance at a time, first instance only
// (a name held by another process is refused), local clients only.
//
// Windows: a named pipe in message mode with the given security descriptor, one instance, the
// connect done with overlapped I/O. Linux: a SOCK_SEQPACKET Unix socket at the name in a folder
// owned by root; it stays bound for the life of the listener and each instance is one accepted
// connection. A socket file left by a server that is gone is replaced; one with a live server
// behind it is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tovi/os/event.h"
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

class PipeListener {
 public:
  explicit PipeListener(PipeName name);
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // Converts the instances' security descriptor (SDDL revision 1) once.
  WinError Secure(std::u16string_view sddl);
  // Duplex, message type and read mode, at most one instance, `bufferSize` each way.
  WinError CreateInstance(std::size_t bufferSize);
  // 0: a client is connected; kErrorIoPending: WaitConnect tells when; any other: no client.
  WinError BeginConnect();
  ConnectWait WaitConnect(const Event& stop, std::chrono::milliseconds timeout);
  // The connected instance, for PipeTransferWithTimeout.
  PipeEnd& Connection();
  WinError ClientProcessId(std::uint32_t& pid) const;
  // Waits until the client has taken what was written, at most `timeout` or until the stop
  // event: on Windows, disconnecting discards what the client has not yet read.
  void AwaitClientDone(const Event& stop, std::chrono::milliseconds timeout);
  // Disconnects and closes the instance; a pending connect is cancelled first.
  void CloseInstance();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovi::os
